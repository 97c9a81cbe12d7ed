// Placeholders of the transfer sessions until they land: every start is refused.
#include "core/ftdi.h"

// Answers the transfer calls with fixed results and no device traffic: starts and procedures give
// false, buffer copies -1, and thread functions return at once. Only the abort and end calls
// change state.
bool FTDI::startTransferFromKavlo() { return false; }
void FTDI::SetAbort() { abortRequested.store(true); }
int FTDI::getTransferVal() { return 1; }
int FTDI::GetKavloData(unsigned char*, int) { return -1; }
// Stores the text before clearing the flags, as the end of a transfer.
void FTDI::setEndTransfer(const std::string& text)
{
    setLastError(text);
    toTransfer.store(false);
    fromTransfer.store(false);
}
int FTDI::SetKavloData(const unsigned char*, int) { return -1; }
bool FTDI::startTransferToKavlo() { return false; }
unsigned StartTransferFrom(void*) { return 0; }
unsigned StartTransferTo(void*) { return 0; }
bool DoTransferOld(FTDI*) { return false; }
bool DoTransferNew(FTDI*) { return false; }
bool DoTransfOld(FTDI*) { return false; }
bool DoTransfNew(FTDI*) { return false; }
