// Host instance of the hardware-access routines.
