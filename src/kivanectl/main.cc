// kivanectl: sends one request to kivaned and prints its reply; `recover`
// puts a machine back after a VPN client died. See kivanectl(1).

#include <iostream>
#include <string>
#include <vector>

#include "kivanectl/client.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = kivane::ctl::run(args, std::cout, std::cerr);
  std::cout.flush();
  return std::cout.good() ? status : kivane::ctl::exitUsage;
}
