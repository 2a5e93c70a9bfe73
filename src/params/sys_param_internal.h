#pragma once
// Shared between the files of the settings module only.
#include <mutex>

#include "params/sys_param_record.h"

namespace sysparam_detail {

// The one lock around the record and its saves. The *_locked functions expect
// the caller to hold it.
std::mutex& record_lock();

// Save and restore of defaults without taking the lock.
int save_locked(unsigned int withBackup);
int set_defaults_locked(unsigned int mode);

// A change of a setting was saved: the first after the factory defaults were
// put in place at load tells the journal that the unit holds chosen settings.
void note_change_saved_locked();

// Record bytes, for the field table.
unsigned char* record_bytes();

// True when the record holds the magic; otherwise prints the
// "please init first" line and returns false.
bool record_ready_locked();

} // namespace sysparam_detail
