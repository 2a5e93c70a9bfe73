#pragma once
// Video menu: H.264 profile, video bit rate and embedded audio. The Baseline
// profile is refused while the encoder runs on interlaced 1080, 1080 PsF or SD
// input, and 20 or 25 Mbit/s while it runs on SD input, each with a 2 s notice.
#include <cstdint>

#include "menu/lcd_menu.h"

extern const LcdMenu m_menuVideo;
extern const LcdChildMenu m_menuVideoProfile;
extern const LcdChildMenu m_menuVideoBit;
extern const LcdChildMenu m_menuEmbeddedAudio;

// Prints "Enter Video Menu" and opens the video list.
void MenuVideo_enter();
void MenuVideo_selectCb(std::uint16_t id);
// Exit of the video pickers: back to the video list.
void MenuVideo_toCb();

// Open a picker loaded with the stored setting.
void MenuVideo_videoProfileEnter();
void MenuVideo_videoBitEnter();
void MenuVideo_embeddedAudioEnter();

// Confirmations: store the picker's choice and apply it to the encoder.
void MenuVideo_videoProfileSelectCb(int arg);
void MenuVideo_videoBitSelectCb(int arg);
void MenuVideo_embeddedAudioSelectCb(int arg);

// For a confirmation that does not come from the panel (the control API):
// the notice that would refuse choice sel of page for the format the encoder
// runs with, as one line (its console line printed as the menu prints it),
// or null when the page's selectCb takes the choice.
const char* MenuVideo_refusal(const LcdChildMenu* page, std::uint8_t sel);
