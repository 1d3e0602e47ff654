# Trace formats of the machine, each checked in a process of its own with
# the trace variable set.
corvanta_env_test(gba_core.sdma_trace test_gba_core SdmaTrace "RECOMP_TRACE_SDMA=1")
corvanta_env_test(gba_core.intrwait_trace test_gba_core IntrWaitTrace "RECOMP_TRACE_IOW=1")
corvanta_env_test(gba_core.iow_trace test_gba_core IowTrace "RECOMP_TRACE_IOW=1")
corvanta_env_test(gba_core.irq_dispatch_trace test_gba_core IrqDispatchTrace "RECOMP_TRACE_IOW=1")
# A cartridge with a clock forks once RECOMP_RTC_OFF removes the clock.
corvanta_env_test(gba_core.fork_rtc_off test_gba_core BusForkRtcOff "RECOMP_RTC_OFF=1")
# The in-house driver re-mixer's traces for ticks 2 to 3.
corvanta_env_test(gba_core.rdrv_trace test_gba_core RdrvTraceLines "RECOMP_RDRV_TRACE=2-3")
# The MP2K re-mixer's note, channel and map traces.
corvanta_env_test(gba_core.mp2k_trace test_gba_core Mp2kTraceLines "RECOMP_MP2K_TRACE=1")
