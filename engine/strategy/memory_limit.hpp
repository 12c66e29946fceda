// The job's memory limit: the address space a strategy may take beyond what the engine and its
// runtime hold when the strategy starts, and the sentence that says it was reached.
#pragma once
#include <cstdint>
#include <string>

namespace tovik::strategy {

// TOVIK_JOB_MEMORY_MB (MiB, a whole number from 64) as bytes, else 4 GiB.
std::uint64_t job_memory_limit_bytes();

// "<file>: the strategy went over the job's memory limit (N MiB)".
std::string memory_limit_message(const std::string& file);

// Whether a strategy's fault is a failed allocation (Python's MemoryError, JavaScript's "Out of
// memory").
bool is_memory_fault(const std::string& message);

// Bounds this process's address space to what it maps now plus the limit, once its runtime has
// made its own reservations. A failed allocation after that, or a crash with the space used up,
// ends the job with exit code 4 and the sentence on standard error.
void bound_address_space(const std::string& file);

}  // namespace tovik::strategy
