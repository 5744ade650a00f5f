#pragma once
// The command entry points. Each takes the words after the command word and returns the exit
// status: 0 done, 1 failed, 2 a usage error found before any work.

#include <span>
#include <string>

namespace corvane::cli {

using Args = std::span<const std::string>;

int cmdEnv(Args args);
int cmdInit(Args args);
int cmdStdio(Args args);
int cmdDeploy(Args args);
int cmdStatus(Args args);
int cmdCluster(Args args);
int cmdForward(Args args);
int cmdService(Args args);
int cmdMcp(Args args);
int cmdVersion(Args args);
int cmdSandbox(Args args);
int cmdExec(Args args);
int cmdCp(Args args);
int cmdLog(Args args);

}  // namespace corvane::cli
