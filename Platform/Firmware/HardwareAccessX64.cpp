// Firmware instance of the hardware-access routines for x86-64. Each routine
// is one fixed instruction form, so that a host platform running the image can
// recognise the access when it traps: port I/O uses `in`/`out` with the port in
// DX, MMIO is a single `mov` through RDX with the value in AL/AX/EAX, the TSC
// is `rdtsc`, the breakpoint is `int3`.
//
// The pause hint and the dead loop touch no hardware that a host could see
// trap, so they live in a code section of their own, CPU_HINT_SECTION, and are
// written out instruction by instruction. On the processor they run as written;
// a host platform maps that one section without execute permission and
// carries out each of its instructions itself.
#include "Library/HardwareAccess.h"

UINT8 EFIAPI IoRead8(UINTN Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "d"((UINT16)Port));
  return Value;
}

UINT16 EFIAPI IoRead16(UINTN Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "d"((UINT16)Port));
  return Value;
}

UINT32 EFIAPI IoRead32(UINTN Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "d"((UINT16)Port));
  return Value;
}

UINT8 EFIAPI IoWrite8(UINTN Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "d"((UINT16)Port));
  return Value;
}

UINT16 EFIAPI IoWrite16(UINTN Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "d"((UINT16)Port));
  return Value;
}

UINT32 EFIAPI IoWrite32(UINTN Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "d"((UINT16)Port));
  return Value;
}

// MMIO: the address is always in RDX and the value in EAX/AX/AL.
UINT8 EFIAPI MmioRead8(UINTN Address) {
  UINT8 Value;
  __asm__ __volatile__("movb (%%rdx), %b0" : "=a"(Value) : "d"(Address) : "memory");
  return Value;
}

UINT16 EFIAPI MmioRead16(UINTN Address) {
  UINT16 Value;
  __asm__ __volatile__("movw (%%rdx), %w0" : "=a"(Value) : "d"(Address) : "memory");
  return Value;
}

UINT32 EFIAPI MmioRead32(UINTN Address) {
  UINT32 Value;
  __asm__ __volatile__("movl (%%rdx), %0" : "=a"(Value) : "d"(Address) : "memory");
  return Value;
}

UINT8 EFIAPI MmioWrite8(UINTN Address, UINT8 Value) {
  __asm__ __volatile__("movb %b0, (%%rdx)" : : "a"(Value), "d"(Address) : "memory");
  return Value;
}

UINT16 EFIAPI MmioWrite16(UINTN Address, UINT16 Value) {
  __asm__ __volatile__("movw %w0, (%%rdx)" : : "a"(Value), "d"(Address) : "memory");
  return Value;
}

UINT32 EFIAPI MmioWrite32(UINTN Address, UINT32 Value) {
  __asm__ __volatile__("movl %0, (%%rdx)" : : "a"(Value), "d"(Address) : "memory");
  return Value;
}

UINT64 EFIAPI AsmReadTsc() {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return ((UINT64)High << 32) | Low;
}

#define CPU_HINT_SECTION ".cpuhint"

// pause; ret
__attribute__((naked, section(CPU_HINT_SECTION))) VOID EFIAPI CpuPause() {
  __asm__ __volatile__(
      "pause\n\t"
      "ret");
}

VOID EFIAPI CpuBreakpoint() {
  __asm__ __volatile__("int3");
}

// The loop counter lives on the stack and starts at 0; a debugger leaves the
// loop by writing a non-zero value into it.
__attribute__((naked, section(CPU_HINT_SECTION))) VOID EFIAPI CpuDeadLoop() {
  __asm__ __volatile__(
      "pushq $0\n"
      "1:\n\t"
      "cmpq $0, (%rsp)\n\t"
      "je 1b\n\t"
      "addq $8, %rsp\n\t"
      "ret");
}
