# The collector: its driver, orchestrator and software inventory in-process, and the program as a
# whole.
