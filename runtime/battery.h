// Battery saves: the cartridge's 8 KB of battery-backed RAM (cart_ram, $6000-$7FFF) kept in
// ./saves/<name>.srm, exactly 8,192 bytes without a header. Loaded once at start when the
// cartridge has a battery, written when it changed (checked every 60 frames and at exit).
// Every write goes through a temporary file, and the launcher's clear and import keep a
// verified copy in <file>.bak first, so no step can lose the player's save. A run that writes
// the save holds it (sram_claim) from its start to its end, so that no second run plays on it
// at the same time, and writes it to the file it holds, in the folder that file was in at the
// start, whatever the save's path comes to name, and where that folder is removed during the
// run, in the folder that then stands at the save's path (see battery.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int SRAM_SIZE = 8192;

extern char sram_save_name[256];   // sanitised save name; once set it is not rebuilt
extern char sram_file_path[1024];  // ./saves/<sram_save_name>.srm
extern int32_t sram_path_set;
extern char sram_legacy_path[1024];  // an older save file to migrate from; empty when none
extern int32_t sram_force;           // battery saving wanted without the header's battery bit
extern int32_t sram_enabled;         // battery saving is active for this run
extern uint8_t sram_last_written[SRAM_SIZE];  // cart_ram as last loaded, written or cleared
extern uint32_t sram_frame_counter;           // sram_autosave calls while enabled
extern int32_t sram_exit_handler_registered;
// Set before sram_load for runs that must not touch the player's data (smoke runs): the save
// is read as usual but nothing is ever written, migrated or moved aside.
extern int32_t sram_read_only;
// A failed write is reported once with its reason; set until a write succeeds again.
extern int32_t sram_write_failure_reported;
// Where a save of the wrong size is moved, named before anything is written (see
// sram_aside_path_for); empty: a free name is taken when it is moved.
extern std::string sram_aside_path;

// Sets the save name from a game title unless one is already set: letters and digits
// lower-cased, '-' and '_' kept, a space becomes '_', anything else dropped, at most 255
// bytes; "game" when nothing is left. Then creates ./saves and builds sram_file_path.
void sram_set_name(const char* name);
// The save file's path that sram_set_name would give the game, without creating anything.
std::string sram_path_for(const char* game_name);
// Where the load would move that save aside, when it is a regular file of the wrong size that is
// no file the run reads: <save>.bad, or .bad2 ... .bad99, the first name at which nothing stands
// and that names no file of the run noted so far; "" otherwise (also when every name is taken).
std::string sram_aside_path_for(const char* game_name);
// The saves that earlier runs moved aside and that are still there.
std::vector<std::string> sram_saves_set_aside(const char* game_name);

// Before anything is written, for a run that will write the save: sets the name (as
// sram_set_name) and holds the save file locked until the process ends, making an empty one
// when there is none (read as no save, and taken away again at the end when nothing was
// written). Returns 0, after a message, when another run holds it: that run is playing with
// the save, and this one must not. A save that cannot be held (a device, no permission) is
// not, and 1 is returned.
int32_t sram_claim(const char* game_name);
// Lets the save go (an exit handler, installed by sram_claim).
void sram_release();

// At start, after the machine reset; battery is bit 1 of iNES flags 6.
void sram_load(const char* game_name, int32_t battery);
void sram_autosave();      // once per host frame
void sram_save_at_exit();  // installed as an exit handler by sram_load
// The exit write, for a process ending of its own: 1 when the save is on disk (or battery
// saving is off), 0 when its changes could not be written.
int32_t sram_save_now();
void sram_set_legacy_path(const char* path);
void sram_force_battery(const char* name);
int32_t sram_is_enabled();

// The launcher's queries and actions, before the game starts.
void sram_set_game_name(const char* name);
const char* sram_path();  // "" while no path is set
int32_t sram_exists();
int64_t sram_file_size();
int32_t sram_clear();
// Why the last sram_clear failed, in the system's words where it has them ("its copy <file>.bak
// could not be made (Is a directory)"); "" when it succeeded.
const char* sram_clear_failure();
int32_t sram_import(const char* source_path);
