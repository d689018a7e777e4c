#include "stand_ins.h"

#include <cstring>

#include "apu.h"
#include "battery.h"
#include "bus.h"
#include "chr_override.h"
#include "cpu_ops.h"
#include "cycles.h"
#include "debug_tools.h"
#include "dispatch.h"
#include "host_frame.h"
#include "keybinds.h"
#include "machine.h"
#include "mapper.h"
#include "palette.h"
#include "ppu.h"
#include "render.h"
#include "record.h"
#include "runner.h"
#include "script.h"
#include "settings.h"
#include "smoke.h"
#include "startup.h"
#include "trace.h"
#include "value_log.h"

std::vector<std::string> stand_in_calls;
std::map<std::string, std::function<void()>> stand_in_actions;

// Each call appends, so a label called twice shows twice, in order. The action runs after the
// label is stored, so it can already see its own call in stand_in_calls. A label with no action is
// only recorded.
void stand_in_called(const char* label) {
    stand_in_calls.emplace_back(label);
    auto action = stand_in_actions.find(label);
    if (action != stand_in_actions.end()) action->second();
}

// The six cycles are charged before the return itself runs, and the trace leaves its current level
// only after it.
void stand_in_rti() {
    cpu_add_cycles(6);
    op_rti();
    trace_return();
}

void reset_runtime_for_test() {
    stand_in_calls.clear();
    stand_in_actions.clear();

    cpu = CpuState{};
    // memset with sizeof clears the whole buffer only while these are arrays; for a pointer,
    // sizeof would give the pointer's size instead.
    std::memset(work_ram, 0, sizeof work_ram);
    std::memset(cart_ram, 0, sizeof cart_ram);
    std::memset(chr_memory, 0, sizeof chr_memory);
    chr_is_rom = 0;
    dispatch_miss_policy = 0;
    brk_policy_setting = 0;
    dispatch_nesting = 0;
    dispatch_nesting_max = 0;
    dispatch_stack_deepest = 0;

    frame_cycles = 0;
    vblank_depth = 0;
    vblank_pending = 0;
    saved_vblank_depth = 0;
    rti_resume_pc = 0;
    take_vblank_trigger_count();
    take_total_cycles();
    take_cycle_call_count();
    take_vblank_overrun_stats();

    ppu = PpuRegisters{};
    // Not every PPU default is zero. After value-initialisation the sprite-0 poll mode and hit
    // line are set again, and so are split_line_memo and irq_line below.
    ppu.sprite0_poll_mode = 1;
    ppu.sprite0_hit_line = 240;
    std::memset(oam, 0, sizeof oam);
    std::memset(palette_ram, 0, sizeof palette_ram);
    std::memset(nametable_ram, 0, sizeof nametable_ram);
    ppu_diagnostics = PpuDiagnostics{};
    chr_override_hooks = ChrOverrideHooks{};
    chr_override_reset();
    split_hold = 0;
    split_line_memo = 240;
    wide_margin_left = wide_margin_right = 0;
    irq_taken_this_frame = 0;
    irq_line = -1;
    std::memset(frame_buffer, 0, sizeof frame_buffer);
    color_lut_select(0);
    controller_ports = ControllerPorts{};
    light_gun_active = 0;
    wide_sprites = 0;
    std::memset(sprite_x_wide, 0, sizeof sprite_x_wide);
    apu_reset();
    light_gun_trigger = light_gun_aim_x = light_gun_aim_y = 0;

    trace_depth = 0;
    trace_name = "(none)";
    last_brk_key = 0xFFFFFFFFu;
    watchdog_polls_left = 1;
    watchdog_frame_start_due = 0;
    host_frame = 0;
    turbo = 0;
    prg_bank = 0;
    mapper_init_chr(nullptr, 0);  // forget a CHR image that an earlier test has freed
    mapper_set_chr_hook(nullptr, nullptr);

    dispatch_miss_count = 0;
    miss_unique_count = 0;
    last_miss_key = -1;
    last_inline_key = -1;
    miss_ring_next = miss_ring_count = 0;
    trap_hook_observer = nullptr;
    debug_server_send_observer = nullptr;
    verify_mode = 0;

    sram_save_name[0] = '\0';
    sram_file_path[0] = '\0';
    sram_path_set = 0;
    sram_legacy_path[0] = '\0';
    sram_force = 0;
    sram_enabled = 0;
    std::memset(sram_last_written, 0, sizeof sram_last_written);
    sram_frame_counter = 0;

    sram_read_only = 0;
    sram_write_failure_reported = 0;
    sram_release();
    sram_aside_path.clear();

    keybinds_reset();
    keybinds_path[0] = '\0';
    script_reset();
    record_reset();
    clear_run_files();

    // The program around the machine: settings, options, host frame and diagnostics.
    default_settings(&runtime_settings);
    std::strcpy(exe_dir_path, "./");
    rom_path[0] = '\0';
    script_path = record_path = loadstate_path = nullptr;
    tcp_port = 4370;
    verify_mode = 0;
    pace_ticks = 0;
    pending_state_path = nullptr;
    audio_device = 0;
    game_window = nullptr;
    game_renderer = nullptr;
    game_texture = nullptr;
    smoke_frames = 0;
    smoke_interval = 100;
    smoke_output = nullptr;
    replacement_discard(smoke_output_file);
    smoke_hash_count = 0;
    smoke_frames_run = 0;
    frames_without_nmi = 0;
    game_legacy_save = "orwen.srm";
    debug_windows = 0;
    debug_ini_found = 0;
    vblank_callback_count = 0;
    frame_debug = FrameDebugState{0xFF, 0xFF, 0};
    value_log = ValueLog{};
}
