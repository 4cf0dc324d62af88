#ifndef CLI_RUN_PARAMETERS_H_
#define CLI_RUN_PARAMETERS_H_

#include <cstdint>
#include <string>

// The values read from the command line, filled once by parseCommandLine() before any other
// thread starts and read-only afterwards.
struct RunParameters {
  std::string access_key;
  std::string secret_key;
  std::string url_host = "http://s3.amazonaws.com";
  std::string bucket = "korvane-benchmark-bucket";
  int64_t duration_secs = 60;
  int64_t threads = 1;
  int64_t loops = 1;
  uint64_t object_size = 1048576;
  std::string object_size_text = "1M";
  // url_host as typed, with a password in it replaced by "***": the form every line shows. The
  // user information itself is left out of url_host, since S3 does not use it.
  std::string url_shown = url_host;
};

// The process-wide run parameters.
extern RunParameters run_parameters;

#endif  // CLI_RUN_PARAMETERS_H_
