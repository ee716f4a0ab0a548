#pragma once
// Every command body the dispatcher knows, by the module that implements it.
#include "framework/invoke.h"
#include "src/main/dispatch.h"

namespace kavlo {

// src/main/gate_commands.cpp
fw::Answer kavlo_app_ready(fw::Invoke&);
fw::Answer kavlo_gate_open(fw::Invoke&);
fw::Answer kavlo_gate_show(fw::Invoke&);

// src/main/window_commands.cpp
fw::Answer kavlo_window_ctl(fw::Invoke&);
fw::Answer kavlo_open_window(fw::Invoke&);
fw::Answer kavlo_open_app_window(fw::Invoke&);

// src/main/speech_commands.cpp
fw::Answer tts_available(fw::Invoke&);
fw::Answer tts_speak(fw::Invoke&);
fw::Answer tts_stop(fw::Invoke&);

// src/main/update_commands.cpp
fw::Answer kavlo_update_begin(fw::Invoke&);
fw::Answer kavlo_update_chunk(fw::Invoke&);
fw::Answer kavlo_update_install(fw::Invoke&);

// src/tolvex/tolvex_commands.cpp
fw::Answer kavlo_tolvex_begin(fw::Invoke&);
fw::Answer kavlo_tolvex_chunk(fw::Invoke&);
PlacedWork place_tolvex_chunk(fw::Invoke&);
fw::Answer kavlo_tolvex_cancel(fw::Invoke&);
fw::Answer kavlo_tolvex_install(fw::Invoke&);
PlacedWork place_tolvex_install(fw::Invoke&);
fw::Answer kavlo_tolvex_installed(fw::Invoke&);
fw::Answer kavlo_tolvex_launch(fw::Invoke&);

// src/signin/signin_commands.cpp
fw::Answer kavlo_signin_state(fw::Invoke&);
fw::Answer kavlo_signin_mint(fw::Invoke&);
fw::Answer kavlo_signin_share(fw::Invoke&);
fw::Answer kavlo_signin_forget(fw::Invoke&);
fw::Answer kavlo_signin_forget_here(fw::Invoke&);

// src/remote/rd_commands.cpp
fw::Answer kavlo_rd_info(fw::Invoke&);
fw::Answer kavlo_rd_new_password(fw::Invoke&);
fw::Answer kavlo_rd_set_password(fw::Invoke&);
fw::Answer kavlo_rd_start(fw::Invoke&);

}
