/*
 * Maps each tile-processor exception to its architecture name string. The switch covers every
 * enumerator. The final return handles a value that matches no enumerator, such as an integer cast
 * into the enum, so the function still yields a name and never falls off its end.
 */
#include "kez/isa/interpreter.hpp"

namespace kez::isa {

std::string_view exception_name(Exception exception) {
  switch (exception) {
    case Exception::None:
      return "TEXCPT_NONE";
    case Exception::RetirementBreak:
      return "TEXCPT_RBRK";
    case Exception::PatchedBreak0:
      return "TEXCPT_PBRK0";
    case Exception::PatchedBreak1:
      return "TEXCPT_PBRK1";
    case Exception::BreakOnSync:
      return "TEXCPT_BOS";
    case Exception::FloatingPoint:
      return "TEXCPT_FP";
    case Exception::MemoryConflict:
      return "TEXCPT_CONFLICT";
    case Exception::InvalidExchangeConfiguration:
      return "TEXCPT_EXCONF";
    case Exception::InvalidMemoryAddress:
      return "TEXCPT_INVALID_ADDR";
    case Exception::InvalidOperand:
      return "TEXCPT_INVALID_OP";
    case Exception::InvalidProgramCounter:
      return "TEXCPT_INVALID_PC";
    case Exception::DataBreak:
      return "TEXCPT_DBRK";
    case Exception::InvalidInstruction:
      return "TEXCPT_INVALID_INSTR";
    case Exception::ExchangeError:
      return "TEXCPT_EXERR";
    case Exception::MemoryError:
      return "TEXCPT_MEMERR";
    case Exception::InstructionBreak:
      return "TEXCPT_IBRK";
  }
  return "TEXCPT_NONE";
}

}  // namespace kez::isa
