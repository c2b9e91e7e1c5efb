// The `server` executable: checks a mods directory, writes a new mod from the template, or
// runs the server from a configuration file until a signal stops it. Exit status 0 on success, 1 for a failure it reports, 2 for a
// command line it refuses.
#include <iostream>
#include <variant>

#include "core/log.hpp"
#include "server/cli.hpp"

int main(int argc, char** argv) {
  namespace cli = vossik_server::cli;
  vossik_core::log::init_from_env();
  auto parsed = cli::parse(argc, argv, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const cli::Cli& options = std::get<cli::Cli>(parsed);
  if (options.check_mods) return cli::check_mode(*options.check_mods, std::cout, std::cerr);
  if (options.create_mod) return cli::create_mode(options, std::cout, std::cerr);

  auto ran = cli::run(*options.config);
  if (!ran) cli::log_server_error(ran.error());
  vossik_core::log::flush();
  return ran ? cli::STATUS_OK : cli::STATUS_FAILURE;
}
