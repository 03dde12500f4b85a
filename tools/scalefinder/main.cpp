// scalefinder: turns a float net into an 8-bit model.
//   scalefinder <command> --model=... --weights=... [options]
#include <cstring>
#include <iostream>
#include <string>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "commands.hpp"
#include "qrn/common.hpp"
#include "qrn/files.hpp"
#include "scalefinder_flags.hpp"

int main(int argc, char** argv) {
  FLAGS_alsologtostderr = true;
  gflags::SetVersionString("qrn_VERSION");
  gflags::SetUsageMessage(
      "command line brew\n"
      "usage: scalefinder <command> <args>\n\n"
      "commands:\n"
      "  quantize          optimize graph and quantize qmodel\n"
      "  graph_transform    optimize graph\n"
      "  release           legacy API. Same like 'quantize' (DEPRECATED)");
  LOG(INFO) << "scalefinder-suite version with commit id:" << GetCommitId();
  // --help lists the tool's options and succeeds (gflags' own ends with 1).
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-help") == 0) {
      gflags::ShowUsageWithFlagsRestrict(argv[0], "scalefinder");
      return 0;
    }
  }
  qrn::GlobalInit(&argc, &argv);
  g_program_short_name = posix_basename(argv[0]);
  // A signal that ends the run (Ctrl-C, SIGTERM, SIGHUP, a closed reader, ...)
  // removes the run's temporary files, as a failure does.
  qrn::InstallInterruptCleanup("scalefinder");
  force_graph_transform_option();
  if (argc == 2) return RunCommand(argv[1]);
  // No command, or more than one: a usage error.
  std::string words;
  for (int i = 1; i < argc; ++i) words += std::string(" ") + argv[i];
  std::cerr << "scalefinder: "
            << (argc < 2 ? std::string("no command given") : "one command at a time, not" + qrn::Printable(words))
            << " (quantize, graph_transform or release)" << std::endl;
  gflags::ShowUsageWithFlagsRestrict(argv[0], "scalefinder");
  return 2;
}
