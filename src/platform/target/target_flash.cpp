// Board backend of the flash seam: the MTD character device's geometry.
#include "platform/flash.h"

#include <cerrno>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/fd.h"

namespace platform {

int flash_partition_capacity(const char* dev, std::uint64_t* bytes) {
    if (dev == nullptr || bytes == nullptr)
        return -1;
    Fd fd(::open(dev, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return -1;
    mtd_info_user info{};
    if (::ioctl(fd.get(), MEMGETINFO, &info) != 0 || info.erasesize == 0)
        return -1;
    std::uint64_t usable = info.size;
    for (std::uint64_t at = 0; at < info.size; at += info.erasesize) {
        long long offset = static_cast<long long>(at); // the ioctl takes a 64-bit offset
        const int bad = ::ioctl(fd.get(), MEMGETBADBLOCK, &offset);
        if (bad > 0)
            usable -= info.erasesize;
        else if (bad < 0 && errno != EOPNOTSUPP)
            return -1; // NOR and friends have no bad blocks; anything else is a fault
    }
    *bytes = usable;
    return 0;
}

} // namespace platform
