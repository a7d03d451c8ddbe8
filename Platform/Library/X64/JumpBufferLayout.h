// Offsets of BASE_LIBRARY_JUMP_BUFFER for the assembly routines. Plain
// defines, so that both the assembler and C++ can read them; the C++ side
// checks them against the structure.
#pragma once

#define JB_RBX 0x00
#define JB_RSP 0x08
#define JB_RBP 0x10
#define JB_RDI 0x18
#define JB_RSI 0x20
#define JB_R12 0x28
#define JB_R13 0x30
#define JB_R14 0x38
#define JB_R15 0x40
#define JB_RIP 0x48
#define JB_MXCSR 0x50
#define JB_XMM 0x58
#define JB_SSP 0xF8
