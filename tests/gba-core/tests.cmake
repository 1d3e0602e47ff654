# Trace formats of the machine, each checked in a process of its own with
# the trace variable set.
add_test(NAME gba_core.sdma_trace COMMAND test_gba_core --gtest_filter=SdmaTrace.*)
set_tests_properties(gba_core.sdma_trace PROPERTIES ENVIRONMENT "RECOMP_TRACE_SDMA=1")
add_test(NAME gba_core.intrwait_trace COMMAND test_gba_core --gtest_filter=IntrWaitTrace.*)
set_tests_properties(gba_core.intrwait_trace PROPERTIES ENVIRONMENT "RECOMP_TRACE_IOW=1")
add_test(NAME gba_core.iow_trace COMMAND test_gba_core --gtest_filter=IowTrace.*)
set_tests_properties(gba_core.iow_trace PROPERTIES ENVIRONMENT "RECOMP_TRACE_IOW=1")
# A cartridge with a clock forks once RECOMP_RTC_OFF removes the clock.
add_test(NAME gba_core.fork_rtc_off COMMAND test_gba_core --gtest_filter=BusFork*)
set_tests_properties(gba_core.fork_rtc_off PROPERTIES ENVIRONMENT "RECOMP_RTC_OFF=1")
add_test(NAME gba_core.irq_dispatch_trace COMMAND test_gba_core --gtest_filter=IrqDispatchTrace.*)
set_tests_properties(gba_core.irq_dispatch_trace PROPERTIES ENVIRONMENT "RECOMP_TRACE_IOW=1")
