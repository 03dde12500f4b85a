// The run's own log (glog's files with --log_dir): whether every line reached
// them.
#pragma once

#include <string>

// "" when every byte glog wrote to the run's log files (--log_dir) reached
// them, or there are none; else one line naming the file and what is lost
// ("cannot write the log --log_dir=L/scalefinder...INFO...: No space left on
// device: 2048 of its 5120 bytes are lost"). glog itself never says: a full
// disk leaves an empty or cut log behind a run that otherwise went well.
std::string LostLogLine();
