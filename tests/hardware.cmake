# The collector's hardware inventory, run against fake system tools first on PATH.
