// The process bridge: lets the web client restart the station (after an update
// was installed). Exit is not offered.
#pragma once

namespace mx {

class CommandTable;

// plugin:process|restart: the application goes through its final exit event
// (the exit handler runs first), then a new process of the same executable
// starts and this one ends. The new process waits for the instance lock.
void register_process_bridge(CommandTable& table);

}  // namespace mx
