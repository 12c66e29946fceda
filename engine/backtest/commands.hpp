// The strategy sub-commands of `tovik`: "check FILE" and "backtest FILE --bars B.csv --json ...".
#pragma once
#include <iosfwd>
#include <string>
#include <vector>

namespace tovik::backtest {

// Exit codes: 0 done, 1 the strategy's fault (it does not compile or fails while it runs),
// 2 a bad command line or unreadable file, 3 the job ran out of time.
int check_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int backtest_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The job's time limit in seconds: TOVIK_JOB_SECONDS when it reads as a number above 0, else 300.
double job_time_limit();

// A watchdog that ends the whole process with exit code 3 and "<file>: the strategy ran too long
// (N s)" on standard error once `seconds` have passed; a job that ends first ends it too.
void start_job_time_limit(const std::string& file, double seconds);

}  // namespace tovik::backtest
