/*
 * Gives the run's shared record defined starting values, with -1 as the pid while no server is
 * known.
 */
#include "src/main/cpp/global_variables.h"

namespace tamso {

GlobalVariables* globals = nullptr;

GlobalVariables::GlobalVariables(OptionProcessor* option_processor)
    : option_processor(option_processor),
      server_pid(-1),
      options(nullptr),
      startup_time(0),
      extract_data_time(0),
      command_wait_time(0),
      restart_reason(NO_RESTART) {}

}  // namespace tamso
