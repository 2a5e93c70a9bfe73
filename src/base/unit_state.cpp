// The shared unit state (see unit_state.h), with its start values.
#include "base/unit_state.h"

std::atomic<int> m_videoFomat{0};
std::atomic<int> m_videoBit{6};
std::atomic<int> m_videoBitAuto{-1};
std::atomic<std::uint16_t> m_linkSpeed{0};
std::atomic<int> m_sinal{0};
std::atomic<float> m_snr{0.0f};
std::atomic<std::uint32_t> m_systemState{0};
std::atomic<unsigned char> m_menu_open{0};
std::atomic<unsigned char> m_menu_display_info{0};
