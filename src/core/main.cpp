#include "platform/platform.h"

int main() {
    if (platform::init() != 0)
        return -1;
    platform::console_printf("\n\r [host] start\n");
    return 0;
}
