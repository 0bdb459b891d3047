# CTest labels of the GoogleTest cases, read by ctest after the test lists
# (tests/CMakeLists.txt adds it). Each test gets the label of its binary,
# `unit` or `e2e`, and those of the lines below that name it: a label, then
# `Suite.Name` or a pattern with `*`. A line that names no test stops ctest,
# so a renamed or removed test cannot drop out of a selection unnoticed.
#
#   valgrind-main  the main end-to-end paths `make test` runs under valgrind
#   valgrind-skip  left out of `make memcheck`, which runs every e2e test
#   threads        the tests `make test` runs under ThreadSanitizer
#   plain          the tests the sanitizers skip: `make test` runs every test
#                  under AddressSanitizer and UndefinedBehaviorSanitizer, and
#                  in the plain build only these (and the distribution check);
#                  end-to-end tests only, the plain build's test binary there
#   slow           started first: without the timings of an earlier run (a
#                  fresh clone) ctest starts tests in the order of the list,
#                  and a long one started last holds up the end of its run
set(quarn_test_labels
    plain Faults.InMemoryZipBeyondTheAddressSpaceLimit
    plain Faults.EntryBufferThatCannotBeAllocated
    plain ThreadsCli.PeakMemoryDoesNotGrowWithTheInput
    plain ThreadsCli.DecodingAheadDoesNotHoldWhatTheInputExpandsTo
    plain Faults.TooManyOpenFilesIsNamedAsSuch
    plain Limits.*
    slow StreamRoundTrip.EveryCodecAndStacks
    slow Shards/ParallelGzipDamage.*
    slow Shards/ParallelBzip2Damage.*
    slow Shards/Bzip2WholeDecoder.*
    slow Shards/Bzip2BlockDamage.*
    slow ParallelEncoders.StreamsUpToOneChunkKeepTheSingleStreamBytes
    slow Shards/ThreadsCliOutputs.*
    slow ThreadsCli.PeakMemoryDoesNotGrowWithTheInput
    slow Faults.InMemoryZipBeyondTheAddressSpaceLimit
    slow ProgressCli.ASlowInputShowsTheLineAndLeavesTheScreenAsWithoutIt
    slow Shards/HostileContainment.*
    slow Shards/UnpackThreadsHostile.*
    slow Shards/GzipMarkerChunkShards.*
    slow Shards/GzipMarkerChunkDefaults.*
    slow Shards/Bzip2ByteForByte.*
    slow Hostile.ArchivesCutAtEveryByte
    slow Shards/StreamCliTexts.*
    slow Shards/ArchiveCliTarChains.*
    valgrind-main CliSyntax.*
    valgrind-main Refusals.*
    valgrind-main Shards/StreamCliTexts.*
    valgrind-main StreamCli.OverwriteQuestion
    valgrind-main Shards/ArchiveCliTarChains.*
    valgrind-main ArchiveCli.ZipChainsRoundTripAndPassThePeers
    valgrind-main ArchiveCli.ExistingTargetsUnderEachPolicy
    valgrind-main Shards/HostileContainment.*
    valgrind-main Hostile.ALinkAlreadyInTheOutputDirectoryIsNotWrittenThrough
    valgrind-main Faults.CompressionWriteFailuresLeaveNoOutput
    valgrind-main Faults.StandardInputClosedAnswersYesWithoutReadingAnyFile
    valgrind-main Faults.StandardOutputClosed
    # Thousands of runs, most of an hour under valgrind; the sanitizer build
    # and the fuzzers cover them.
    valgrind-skip Hostile.ArchivesCutAtEveryByte
    # Under a 5-byte file-size limit valgrind cannot write its own files.
    valgrind-skip StreamCli.TrailerFailureIsNotSuccess
    # The signal would reach the script that runs valgrind, not quarn.
    valgrind-skip ProgressCli.SignalsThatEndTheRunEraseTheLine
    # 160 damaged and cut archives; the sanitizer build covers them.
    valgrind-skip ArchiveCli.CodecChecksBehindTheTarEnd
    # 200 runs against a racer; the sanitizer build covers them.
    valgrind-skip OutputRace.*
    # Valgrind needs more address space than the limit these run under.
    valgrind-skip Faults.InMemoryZipBeyondTheAddressSpaceLimit
    # Valgrind needs descriptors of its own, which the limit leaves none of.
    valgrind-skip Faults.TooManyOpenFilesIsNamedAsSuch
    # The signals would reach the wrapper's shell, not the program.
    valgrind-skip Signals.*
    # Tens of megabytes through xz and bzip2 many times over, hours under
    # valgrind; and peak memory means nothing there.
    valgrind-skip Shards/ThreadsCliOutputs.*
    valgrind-skip ThreadsCli.PeakMemoryDoesNotGrowWithTheInput
    valgrind-skip ThreadsCli.DecodingAheadDoesNotHoldWhatTheInputExpandsTo
    valgrind-skip Faults.ParallelCompressionWriteFailuresLeaveNoOutput
    # Every hostile archive and many damaged ones, three times each; the
    # sanitizer builds cover them.
    valgrind-skip UnpackThreads.*
    valgrind-skip Shards/UnpackThreadsHostile.*
    # Valgrind needs more address space than the limits these run under.
    valgrind-skip Limits.AnAddressSpaceLimitLowersTheThreadCount
    valgrind-skip Limits.XzDecodesOnTheThreadsItsMemoryAllows
    threads WorkerSink.*
    threads ReadAheadSource.*
    threads Stacks.*
    threads OrderedPipeline.*
    threads OrderedJobs.*
    threads Limits.Bzip2WithNoMagicAfterItFailsAtOnce
    threads ParallelBzip2.*
    threads Shards/ParallelBzip2Damage.*
    threads Bzip2BlockDecoder.RandomisedBlocksAreLeftToLibbzip2
    threads Shards/Bzip2WholeDecoder.*
    threads ParallelGzip.*
    threads Shards/ParallelGzipDamage.*
    threads Shards/GzipMarkerChunkDefaults.*
    threads Shards/GzipMarkerChunkShards.*
    threads ThreadedXz.*
    threads DecompressThreads.*
    threads CodecThreads.WorkersStartWithSignalsBlocked
    threads ArchiveCli.ThreadedChainsRoundTripAndStopAtATruncation
    threads Faults.CompressionWriteFailuresLeaveNoOutput
    threads Faults.DecompressionWriteFailuresStopWithTheFileNamed
    threads ProgressCli.*
    threads ParallelEncoders.*
    threads Shards/Bzip2ByteForByte.*
    threads ParallelDeflate.*
    threads OrderedJobs.*
    threads Limits.Bzip2WithNoMagicAfterItFailsAtOnce
    threads StreamFlush.FlushedPrefixDecodesToEverythingWrittenBefore
    threads ZipTest.ParallelEntriesKeepWalkOrderAndSingleStreamBytes
    threads ZipTest.Large*
    threads Faults.ParallelCompressionWriteFailuresLeaveNoOutput
    threads Shards/ThreadsCliOutputs.*
    threads UnpackThreads.*
    threads Shards/UnpackThreadsHostile.*
    threads SignalRemovals.*
    threads ThreadsCli.Packing*)

# Where a test binary is not built (`make test` builds only the end-to-end
# tests in build/), the names cannot be checked; the builds with every binary
# check them.
set(quarn_all_built TRUE)
foreach(quarn_binary unit e2e)
  if(NOT DEFINED quarn_${quarn_binary}_tests)
    set(quarn_all_built FALSE)
  endif()
endforeach()

list(LENGTH quarn_test_labels quarn_length)
math(EXPR quarn_last "${quarn_length} - 1")
foreach(quarn_at RANGE 0 ${quarn_last} 2)
  math(EXPR quarn_next "${quarn_at} + 1")
  list(GET quarn_test_labels ${quarn_at} quarn_label)
  list(GET quarn_test_labels ${quarn_next} quarn_name)
  string(REPLACE "." "\\." quarn_regex "${quarn_name}")
  string(REPLACE "*" ".*" quarn_regex "^${quarn_regex}$")
  set(quarn_matched FALSE)
  foreach(quarn_test ${quarn_unit_tests} ${quarn_e2e_tests})
    if(quarn_test MATCHES "${quarn_regex}")
      list(APPEND "quarn_labels_${quarn_test}" ${quarn_label})
      set(quarn_matched TRUE)
      list(FIND quarn_unit_tests "${quarn_test}" quarn_unit_at)
      if(quarn_label STREQUAL "plain" AND NOT quarn_unit_at EQUAL -1)
        message(FATAL_ERROR "tests/labels.cmake: plain ${quarn_name} is not an end-to-end test")
      endif()
    endif()
  endforeach()
  if(NOT quarn_matched AND quarn_all_built)
    message(FATAL_ERROR "tests/labels.cmake: ${quarn_label} ${quarn_name} names no test")
  endif()
endforeach()

foreach(quarn_binary unit e2e)
  foreach(quarn_test ${quarn_${quarn_binary}_tests})
    set_tests_properties("${quarn_test}" PROPERTIES LABELS
                         "${quarn_binary};${quarn_labels_${quarn_test}}")
    list(FIND "quarn_labels_${quarn_test}" slow quarn_slow_at)
    if(NOT quarn_slow_at EQUAL -1)
      # Measured costs of an earlier run, once there are some, take over.
      set_tests_properties("${quarn_test}" PROPERTIES COST 1000)
    endif()
  endforeach()
endforeach()
