#include "menu/lcdmenu_manager.h"

std::atomic<unsigned char> m_menu_open{0};
