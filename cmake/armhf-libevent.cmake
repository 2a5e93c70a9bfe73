# The web console's libraries for the board's CPU (cross builds: presets target
# and sim-arm). OpenSSL and libsodium come from Debian's multiarch packages
# (libssl-dev:armhf, libsodium-dev:armhf, in /usr/lib/arm-linux-gnueabihf).
# libevent-dev cannot be installed for amd64 and armhf at once, so its armhf
# headers and static archives are unpacked into the build tree by
# scripts/armhf-libevent (downloaded once, kept there) and found first: its
# include directory goes before the PC's /usr/include (both have an
# event2/event-config.h, each for its own CPU), its tree before the others for
# find_library.
set(TX_ARMHF_LIBEVENT_DIR ${CMAKE_BINARY_DIR}/armhf-libevent)
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/armhf-libevent ${TX_ARMHF_LIBEVENT_DIR}
                RESULT_VARIABLE tx_libevent_rc)
if(NOT tx_libevent_rc EQUAL 0)
  message(FATAL_ERROR "libevent for armhf is missing: scripts/armhf-libevent ${TX_ARMHF_LIBEVENT_DIR} failed")
endif()
list(PREPEND CMAKE_FIND_ROOT_PATH ${TX_ARMHF_LIBEVENT_DIR})
include_directories(BEFORE SYSTEM ${TX_ARMHF_LIBEVENT_DIR}/usr/include)

# The link check: libevent's HTTP server over OpenSSL, and libsodium, in one
# static armhf program (run it with qemu-arm; it prints what it linked).
find_library(TX_ARMHF_EVENT_OPENSSL NAMES libevent_openssl.a REQUIRED)
find_library(TX_ARMHF_EVENT NAMES libevent.a REQUIRED)
find_library(TX_ARMHF_SSL NAMES libssl.a REQUIRED)
find_library(TX_ARMHF_CRYPTO NAMES libcrypto.a REQUIRED)
find_library(TX_ARMHF_SODIUM NAMES libsodium.a REQUIRED)
add_executable(txweb_link_check ${CMAKE_CURRENT_LIST_DIR}/txweb-link-check.cpp)
target_link_libraries(txweb_link_check PRIVATE ${TX_ARMHF_EVENT_OPENSSL} ${TX_ARMHF_EVENT}
                      ${TX_ARMHF_SSL} ${TX_ARMHF_CRYPTO} ${TX_ARMHF_SODIUM} ${CMAKE_DL_LIBS}
                      Threads::Threads)
