# One fuzz target's CTest run: its seed corpus replayed, then a short
# exploration that stops after RUNS inputs or SECONDS seconds (libFuzzer
# counts whole seconds and stops when one more has begun), whichever comes
# first. What the run finds goes to a scratch corpus that is emptied
# first, so every run starts from the seeds alone and none grows slower than
# the last; longer campaigns that keep their corpus are scripts/fuzz.sh.
#
#   cmake -DFUZZER=... -DSEEDS=... -DSCRATCH=... -DARTIFACTS=... -DSECONDS=... -DRUNS=...
#         -P fuzz_replay.cmake
foreach(var FUZZER SEEDS SCRATCH ARTIFACTS SECONDS RUNS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "fuzz_replay.cmake: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
# libFuzzer adds new inputs to the first corpus folder only: the seeds in the
# source tree are read, never written.
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -runs=${RUNS} -rss_limit_mb=2048
          -artifact_prefix=${ARTIFACTS} ${SCRATCH} ${SEEDS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} exited with ${result}; its findings are at ${ARTIFACTS}*")
endif()
