#pragma once
// The settings record: factory defaults, the two settings files ("sysconfig"
// and its backup ".sysconfig-bak" in the working directory) and the get/set
// accessors through which every other module reads and changes a setting.
//
// All access to the record is serialised by one lock inside this module: the
// accessors, the load, the save and the direct helpers at the end all take it,
// so a file on disk is always the image of the record at the moment of its save.
#include <cstdint>

#include "params/sys_param_record.h"

// The record. Zero until iSysParamInit() has run. Outside this module read and
// change it only through the functions below (they take the lock).
extern SysParam g_strSysParam;

// ---- factory defaults ----------------------------------------------------
// Restores every block to its factory values and saves both files. mode 0 also
// writes the factory default Wi-Fi credentials; any other mode keeps the default
// Wi-Fi block and makes it the working SSID and passphrase. Returns the save's
// result (0 or -1).
int vSetDefaultSysParam(unsigned int mode);

// Block initialisers: each writes the factory values of its block, and returns
// at once when given a null pointer.
void vInitSysParamHead(SysParamHead* pstrHead);
void vInitDefaultParamWireless(SysParamWireless* pstrWireless);
void vInitDefaultParamNetwork(SysParamNetwork* pstrNetwork);
void vInitDefaultParamVideo(SysParamVideo* pstrVideo);
void vInitDefaultParamTally(SysParamTally* pstrTally);
void vInitDefaultParamFan(SysParamFan* pstrFan);
void vInitDefaultParamRemote(SysParamRemote* pstrRemote);
void vInitDefaultParamIntercom(SysParamIntercom* pstrIntercom);
void vInitDefaultParamInformation(SysParamInformation* pstrInformation);
void vInitDefaultParamStatus(SysParamStatus* pstrStatus);
void vInitDefaultParamDefaultWifi(SysParamDefaultWifi* pstrDefaultWifi);

// ---- persistence ---------------------------------------------------------
// Loads the record at start: main file, else backup, else factory defaults.
// 0 when the record is usable, -1 when start-up must not go on.
int iSysParamInit();

// Loads the record from the backup file (falls back to the defaults); 0 or -1.
int iLoadBakSysParam();

// Saves the record to "sysconfig", and to ".sysconfig-bak" too when withBackup
// is non-zero. Each file is replaced atomically (temporary file, fsync, rename,
// directory fsync). 0, or -1 when any step failed.
int iSaveSysParamToDevice(unsigned int withBackup);
// Saves of this run (since the process started): those that wrote every file
// they were to write, and those that failed.
std::uint32_t uiSysParamSaves();
std::uint32_t uiSysParamSaveFailures();

// ---- accessors -------------------------------------------------------------
// Getters copy a field out through the caller's pointer; setters store the new
// value and save the main file at once. 0 on success, -1 on failure.
//
// Text getters copy into the buffer *ucpp points to; iStrLength is its size.

int iGetWirelessChannelFreq(unsigned short* pusValue);
int iSetWirelessChannelFreq(unsigned int value);
int iGetWirelessChannelPower(unsigned short* pusValue);
int iSetWirelessChannelPower(unsigned int value);
int iGetWirelessSSID(unsigned char** ucppSsid, int iStrLength);
int iSetWirelessSSID(unsigned char* ucpSsid, int iStrLength);
int iGetWirelessPassWd(unsigned char** ucppPasswd, int iStrLength);
int iSetWirelessPassWd(unsigned char* ucpPasswd, int iStrLength);
int iGetWirelessWdsEnable(unsigned short* pusValue);
int iSetWirelessWdsEnable(unsigned int value);
int iGetWirelessWdsMac1(unsigned char** ucppMac, int iStrLength); // 17 bytes
int iSetWirelessWdsMac1(unsigned char* ucpMac, int iStrLength);
int iGetWirelessWdsMac2(unsigned char** ucppMac, int iStrLength); // first 16 of 17 bytes
int iSetWirelessWdsMac2(unsigned char* ucpMac, int iStrLength);
int iGetWirelessWdsMac3(unsigned char** ucppMac, int iStrLength); // first 16 of 17 bytes
int iSetWirelessWdsMac3(unsigned char* ucpMac, int iStrLength);
int iGetWirelessWdsMac4(unsigned char** ucppMac, int iStrLength); // first 16 of 17 bytes
int iSetWirelessWdsMac4(unsigned char* ucpMac, int iStrLength);

int iGetEthernetIpMode(unsigned short* pusValue);
int iSetEthernetIpMode(unsigned int value);
int iGetWifiEthernetIpAddress(unsigned char** ucppIpAddr, int iStrLength);
int iSetWifiEthernetIpAddress(unsigned char* ucpIpAddr, int iStrLength);
int iGetEthernetNetmask(unsigned char** ucppNetmask, int iStrLength);
int iSetEthernetNetmask(unsigned char* ucpNetmask, int iStrLength);
int iGetEthernetGatewayIp(unsigned char** ucppGatewayIp, int iStrLength);
int iSetEthernetGatewayIp(unsigned char* ucpGatewayIp, int iStrLength);
int iGetCodecLocalIpAddress(unsigned char** ucppIpAddr, int iStrLength);
int iSetCodecLocalIpAddress(unsigned char* ucpIpAddr, int iStrLength);
int iGetEthernetServerIpAddress(unsigned char** ucppIpAddr, int iStrLength);
int iSetEthernetServerIpAddress(unsigned char* ucpIpAddr, int iStrLength);

int iGetVideoInputSelect(unsigned short* pusValue);
int iSetVideoInputSelect(unsigned int value);
int iGetVideoH264Profile(unsigned short* pusValue);
int iSetVideoH264Profile(unsigned int value);
int iGetVideoBitRate(unsigned short* pusValue); // a stored value above 5 reads 0
int iSetVideoBitRate(unsigned int value);
int iGetVideoReturnFlag(unsigned short* pusValue);
int iSetVideoReturnFlag(unsigned int value);
int iGetVideoEmbeddedAudio(unsigned short* pusValue);
int iSetVideoEmbeddedAudio(unsigned int value);

int iGetTallyMode(unsigned short* pusValue);
int iSetTallyMode(unsigned int value);
int iGetFanMode(unsigned short* pusValue);
int iSetFanMode(unsigned int value);

int iGetRemoteInterface(unsigned short* pusValue);
int iSetRemoteInterface(unsigned int value);
int iGetRemoteRs422BaudRate(unsigned short* pusValue);
int iSetRemoteRs422BaudRate(unsigned int value);
int iGetRemoteRs422DataBit(unsigned short* pusValue);
int iSetRemoteRs422DataBit(unsigned int value);
int iGetRemoteRs422Parity(unsigned short* pusValue);
int iSetRemoteRs422Parity(unsigned int value);
int iGetRemoteRs422StopBit(unsigned short* pusValue);
int iSetRemoteRs422StopBit(unsigned int value);
// The four RS-422 words as one 8-byte unit (bytes 240..247) into buffer.
int iGetRemoteRs422Info(void* buffer);

int iGetIntercomEnableFlag(unsigned short* pusValue);
int iSetIntercomEnableFlag(unsigned int value);
int iGetIntercomMicLevel(unsigned short* pusValue);
int iSetIntercomMicLevel(unsigned int value);
int iGetIntercomPhoneLevel(unsigned short* pusValue);
int iSetIntercomPhoneLevel(unsigned int value);

int iGetDisplayVideoFomat(unsigned short* pusValue); // a stored value above 15 reads 10
int iSetDisplayVideoFomat(unsigned int value);
int iGetDisplaySysState(unsigned short* pusValue);
int iSetDisplaySysState(unsigned int value);
int iGetDisplaySignalQuality(unsigned short* pusValue);
int iSetDisplaySignalQuality(unsigned int value);
int iGetDisplaySignalSnr(unsigned short* pusValue);
int iSetDisplaySignalSnr(unsigned int value);
int iGetDisplayLinkSpeed(unsigned short* pusValue);
int iSetDisplayLinkSpeed(unsigned int value);

// While the default SSID still begins with "yie7438" the unit is unprovisioned:
// the 16 bytes given become both the default SSID and the default key, the main
// file is saved and the save's result returned. Once provisioned nothing changes
// and 1 is returned.
int iSetDefaultWirelessSSID_PASSWD(unsigned char* ucpSsid, int iStrLength);

// ---- direct helpers for other modules (in memory only, no save) ------------
// The Wi-Fi module's wired-side configuration as reported by the address search:
// IP mode (low 16 bits) and three dotted texts, each stored NUL-padded in its
// 16-byte field (a null text leaves its field unchanged).
void vSysParamSetWifiEthernetConfig(unsigned int uiIpMode, const char* cpIpAddr,
                                    const char* cpNetmask, const char* cpGateway);

// Fan mode 0 (fan on), as start-up forces it whatever was saved.
void vSysParamForceFanOn();

// The default Wi-Fi block: 16 bytes of SSID and 16 bytes of pre-shared key, no
// terminator added. 0, or -1 when a pointer is null.
int iSysParamGetDefaultWifi(unsigned char* ucpSsid16, unsigned char* ucpPsk16);

// A consistent copy of the whole record.
void vSysParamSnapshot(SysParam* pstrOut);

// Replaces the whole record in memory, without saving (null: all zero, the state
// before the load). For tests that need a record the accessors would refuse.
void vSysParamReplace(const SysParam* pstrNew);
