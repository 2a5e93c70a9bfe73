#pragma once
// The unit's state that several layers share: each value has one owner that
// computes and writes it, and any module reads it from here rather than from
// the owner's header. Every word is atomic: threads read it without locks.
#include <atomic>
#include <cstdint>

// Format code shown on the home screen and sent in the heartbeat: a code of the
// SDI detection, or one of the two display codes below. Written by the
// supervision loop (and set to 255 when the menus start).
extern std::atomic<int> m_videoFomat;

// Display codes: an SD input at a bit rate SD cannot carry ("ERROR"), and an
// interlaced input with the Baseline profile ("PROFILE_ERR").
constexpr int kVideoFomatSdRateError = 64;
constexpr int kVideoFomatProfileError = 65;

// Bit-rate code the encoder runs with (0 "3 Mbps" .. 5 "AUTO"); 6 before
// start-up sets it. Written by start-up, the video menu and the AUTO rule.
extern std::atomic<int> m_videoBit;

// While the bit-rate setting is AUTO: the code (0..4) the AUTO rule last told
// the encoder, -1 before it chose or while the setting is not AUTO. Written by
// the AUTO rule only (the wireless-status thread).
extern std::atomic<int> m_videoBitAuto;

// Wireless link speed (Mbit/s), signal bars (0-5) and SNR (dB), written by the
// wireless-status thread from the module's report.
extern std::atomic<std::uint16_t> m_linkSpeed;
extern std::atomic<int> m_sinal;
extern std::atomic<float> m_snr;

// Last link state shown on the home screen (MenuDisplay_updateSystemState).
extern std::atomic<std::uint32_t> m_systemState;

// Non-zero while a menu is open on the LCD. Written by menu navigation, read by
// the supervision loop and the wireless-status thread (which redraw the home
// screen only while no menu is open). Changed only under the UI lock
// (LcdDriverLock), together with the drawing that goes with it.
extern std::atomic<unsigned char> m_menu_open;

// 1 while the supervision loop writes the home screen; the wireless-status
// thread redraws it only while this and m_menu_open are both 0.
extern std::atomic<unsigned char> m_menu_display_info;
