// scalefinder's commands and the steps of the graph rewrite.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "quant_param.hpp"

using BrewFunction = int (*)();
using BrewMap = std::map<std::string, BrewFunction>;

extern BrewMap g_brew_map;
// Suffixes of the intermediate and final rewritten files.
extern std::string g_opt_postfix0;
extern std::string g_opt_postfix1;
extern const char* git_commit_id;
// The program's name as glog names its log files (argv[0]'s last part).
extern std::string g_program_short_name;

const char* GetCommitId();
// The command registered under name; an unknown name ends the process with
// one line listing the available ones, exit status 2.
BrewFunction GetBrewFunction(const std::string& name);
// Runs the command registered under name and returns its exit status. A
// mistake in what the user gave (a file that cannot be read, built or run, an
// output that cannot be written) ends it with one line "scalefinder: ..."
// naming the file and the problem, status 1, and removes the run's
// intermediate files; the command line's own mistakes give status 2.
int RunCommand(const std::string& name);
// Ends the process after one line "scalefinder: why" on standard error,
// removing the run's intermediate files: status 2 for a mistake on the
// command line, 1 for the others.
[[noreturn]] void Fail(int status, const std::string& why);

int graph_transform();
int quantize();
int release();

// 0 when the step rewrote the net, 1 when it only copied (moved) the files.
int graph_transform_python(std::string model, std::string weight, std::string postfix);
int graph_transform_cplus(std::string model, std::string weight, std::string postfix);

// Forces graph_transform on when an option that needs the rewrite is set.
void force_graph_transform_option();
// Ends the process (status 2, one line naming --log_dir) before any work
// when glog's --log_dir cannot take the log of `command`: a folder that is
// missing or cannot be written, or one inside dist/ or log/, which "quantize"
// replaces whole. A --log_dir that is dist/ or log/ itself is made when
// missing: the run's log then lies beside its results there.
void CheckLogDir(const std::string& command);
// The words that start the graph rewriter, each option's value joined to it
// ("--name=NAME"), so that no name is read as an option. The net's name is
// `name`, or without it the weights' name before its last '.'.
std::vector<std::string> net_refiner_args(const std::string& model, const std::string& weight,
                                          const std::string& postfix, const std::string& name = "");
// The same as one shell line (quoted where needed), as the log shows it.
std::string net_refiner_command(const std::string& model, const std::string& weight,
                                const std::string& postfix, const std::string& name = "");
// The directory that holds the shipped graph rewriter (a Net_Refiner
// package), searched beside the program and in ../share/scalefinder from its
// directory (the installed layout); empty when neither has it.
std::string net_refiner_home(const std::string& program_dir);
// The directory of the running program (empty when unknown).
std::string program_dir();
// Appends the shipped rewriter's directory to PYTHONPATH (after the user's
// entries, so that a rewriter the user points at comes first).
void add_net_refiner_to_python_path();
// The word unchanged when it holds only characters the shell takes
// literally, else single-quoted.
std::string shell_quote(const std::string& word);
// Last path component, as POSIX basename() gives it.
std::string posix_basename(const std::string& path);
QuantParam quant_param_from_flags();
