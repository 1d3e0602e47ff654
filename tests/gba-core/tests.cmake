# Trace formats of the machine, each checked in a process of its own with
# the trace variable set.
corvanta_env_test(gba_core.sdma_trace test_gba_core SdmaTrace "RECOMP_TRACE_SDMA=1")
corvanta_env_test(gba_core.intrwait_trace test_gba_core IntrWaitTrace "RECOMP_TRACE_IOW=1")
corvanta_env_test(gba_core.iow_trace test_gba_core IowTrace "RECOMP_TRACE_IOW=1")
corvanta_env_test(gba_core.irq_dispatch_trace test_gba_core IrqDispatchTrace "RECOMP_TRACE_IOW=1")
# A cartridge with a clock forks once RECOMP_RTC_OFF removes the clock.
corvanta_env_test(gba_core.fork_rtc_off test_gba_core BusForkRtcOff "RECOMP_RTC_OFF=1")
