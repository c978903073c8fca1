// Board support for the SX1276 on this module: the SPI frames that reach its registers
// and FIFO, its reset pulse and pin set-up, the routing of DIO0..DIO4 rising edges to the
// driver's handlers, and the board hooks the driver calls while it changes modes.
//
// Wiring: SPI1 (PA5 SCK, PA6 MISO, PA7 MOSI, mode 0, 6 MHz), NSS on PA4 (software,
// active low), NRESET on PF6, DIO0..DIO5 on PF0..PF5 (EXTI lines 0..5, rising edge),
// transmit-activity line PA0, receive-activity line PA1.
// Assumptions: SPI1 and the pins were configured by the start-up code.
// Limitations: DIO5 is never dispatched; the antenna-switch and oscillator hooks do
// nothing on this board.
// Layering: the board sits below the driver and knows nothing of it but the shape of a
// DIO handler; the driver hands its handlers over at start-up (SX1276IoIrqInit).
#pragma once

#include <cstdint>

// A DIO line's handler in the driver (the context argument is always null here).
typedef void(DioIrqHandler)(void* context);

// --- Bus access: one call, one SPI frame (address byte, then data) ---
void SX1276WriteBuffer(std::uint32_t addr, std::uint8_t* buffer, std::uint8_t size);
void SX1276ReadBuffer(std::uint32_t addr, std::uint8_t* buffer, std::uint8_t size);
void SX1276Write(std::uint32_t addr, std::uint8_t data);
std::uint8_t SX1276Read(std::uint32_t addr);
void SX1276Reset();
void SX1276IoInit();

// --- DIO routing ---
void SX1276IoIrqInit(DioIrqHandler** irqHandlers);
// Takes over the driver's handler table (DIO0..DIO5, copied; a null entry leaves its
// line undispatched). Thread context, before the board lets a DIO interrupt through.
void SX1276SetDioHandlers(DioIrqHandler** irqHandlers);
void DIO_IRQ_Handler(std::uint8_t id);

// --- Board hooks ---
std::uint32_t SX1276GetDio0PinState();
std::uint32_t SX1276GetDio1PinState();
// Level of any routed DIO line (0..4): 1 when high, 0 otherwise. The DIO handlers look at
// it so that an edge served late, after the event it stood for was cleared or the
// activity changed, is no event.
std::uint32_t SX1276GetDioPinState(std::uint8_t dio);
void SX1276DbgPinTxWrite(std::uint8_t state);
void SX1276DbgPinRxWrite(std::uint8_t state);
void SX1276AntSwInit();
void SX1276AntSwDeInit();
void SX1276SetAntSw(std::uint8_t opMode);
void SX1276AntSwTx();
void SX1276AntSwRx();
void SX1276AntSwOff();
void SX1276SetBoardTcxo(std::uint8_t state);
std::uint32_t SX1276GetBoardTcxoWakeupTime();
bool SX1276CheckRfFrequency(std::uint32_t frequency);
// Fatal radio configuration error (the link cannot be programmed as asked): report it on
// the console as "radio config error: <what> <value>\r\n" and stop. The board supplies
// a weak default that does exactly that through Error_Handler (sx1276-board-errors.cpp).
void SX1276OnConfigError(const char* what, std::int32_t value);
// Transceiver fault (the chip does not do what the datasheet promises, e.g. an image
// calibration that never ends): report it on the console as "radio error: <what>\r\n".
// The default returns and the driver goes on: the application's SPI self-test then stops
// a board whose chip does not answer, and names the cause. Weak default as above.
void SX1276OnChipError(const char* what);
