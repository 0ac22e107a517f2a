// The machine's own speed over a run. Rows that run one after another each
// take the speed of their moment: on a shared machine a whole process runs
// at half speed for seconds at a time, every contender alike, so two rows
// of a throughput table can disagree by that much for no reason of their
// own. A fixed loop timed before the first row and after every row shows
// how far the speed moved, and which rows ran in a slow stretch; the rows
// whose contenders run interleaved are the ones that judge a target.
#pragma once

#include <string>

// Times the probe once and notes it as taken after the row named (the first
// call, before any row, names none).
void DriftSample(const std::string& afterRow);
// "### Machine drift during the run": fastest, median and slowest probe,
// their spread, and the rows next to a probe well above the fastest.
std::string DriftTable();
