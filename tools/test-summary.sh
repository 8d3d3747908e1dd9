#!/usr/bin/env bash
# What the last test run in a build folder says about the parts that may not run everywhere:
# each stage (the 32-bit Linux and Windows builds), the install and package tests and the
# manual pages, passed, failed or skipped with the reason the test gave, then every test
# counted. tools/run-tests.sh prints it at its end.
#
#   test-summary.sh [BUILD-FOLDER]      (build/default by default)
set -uo pipefail
build=${1:-build/default}
log=$build/Testing/Temporary/LastTest.log

echo
echo "Summary of the test run in $build"
if [ ! -f "$log" ]; then
  echo "  no test ran: the configure or the build failed (see above)"
  exit 0
fi
# A test skipped for a reason says "SKIPPED: reason" and exits 77, which ctest's log records as
# passed; a stage that ran says how its own tests went.
awk '
  /^[0-9]+\/[0-9]+ Testing: / { name = $3; reason = ""; inner = ""; skippedInside = ""; notRun = ""; next }
  name != "" && /^SKIPPED: / { reason = substr($0, 10) }
  name != "" && /^NOT RUN: / { notRun = substr($0, 10) }
  # A Google Test case that called GTEST_SKIP: ctest logs no result line for it, only this.
  name != "" && /^Skip regular expression found in output/ { skipped++; name = ""; next }
  name != "" && /tests passed, [0-9]+ tests failed out of/ { inner = $0 }
  name != "" && /\*\*\*Skipped/ { skippedInside = skippedInside " " $4 }
  name != "" && /^Test [A-Za-z ]+\.$/ {
    result = $0
    sub(/^Test /, "", result); sub(/\.$/, "", result); result = tolower(result)
    if (result == "passed" && reason != "") { result = "skipped"; skipped++ }
    else if (result == "passed") passed++
    else failed++
    if (name ~ /^(Stage|Install|Package|ManPages)\./) {
      line = sprintf("  %-44s %s", name, result)
      if (result == "skipped") line = line ": " reason
      else if (inner != "") line = line " (" inner ")"
      if (notRun != "") line = line "; NOT RUN: " notRun
      else if (skippedInside != "") line = line "; skipped inside:" skippedInside
      print line
      shown++
    }
    name = ""
  }
  END {
    if (!shown) print "  no stage, install or package test ran (KELNF_RUN_OTHER_STAGES=OFF runs no stage)"
    printf "  every test: %d passed, %d failed, %d skipped\n", passed, failed, skipped
  }' "$log"
