#pragma once
// A size-limited flash for the unit's settings (txsim --flash-size): a private
// tmpfs at DIR/flash, mounted in a mount namespace of the launcher's own, that
// becomes the daemon's working directory, where its settings files live.
#include <cstddef>

namespace txsim {

// Moves the launcher into a new mount namespace (after it has entered its
// private user namespace), makes every mount there private, mounts a tmpfs of
// `bytes` (rounded up to whole pages by the kernel) at DIR/flash and copies
// the settings files of DIR into it. Never touches a mount outside the new
// namespace: it checks that the namespace is a new one before mounting.
// Writes DIR/flash to flash_dir. 0, or -1 with the reason in why.
int flash_mount(const char* dir, unsigned long bytes, char* flash_dir, std::size_t flash_size,
                char* why, std::size_t why_size);

// Copies the settings files back from the flash to DIR (on the way out), so
// the sandbox keeps them after the launcher and its namespace are gone.
void flash_copy_back(const char* dir, const char* flash_dir);

} // namespace txsim
