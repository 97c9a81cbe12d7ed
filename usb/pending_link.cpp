// Placeholders of the USB link until it lands: every operation fails.
#include "core/ftdi.h"

// Makes the USB link report that nothing is there: getFirstUsb gives an empty name length and -1,
// so initUsbSerial returns false. The few methods with an effect only update the object's state.
int FTDI::getFirstUsb(char*, int, int* nameLength)
{
    if (nameLength != nullptr)
        *nameLength = 0;
    return -1;
}
bool FTDI::initUsbSerial(char* name, int capacity, int* nameLength)
{
    return getFirstUsb(name, capacity, nameLength) == 0;
}
bool FTDI::openSerial(int, int) { return false; }
bool FTDI::createThreads() { return false; }
bool FTDI::changeSpeed(int) { return false; }
bool FTDI::setSpeed(int value)
{
    // The value is kept even though the call reports failure.
    speed.store(value);
    return false;
}
bool FTDI::CheckUsbFunction() { return false; }
void FTDI::setUSBError() { initialized.store(false); }
bool FTDI::SendUSB(const unsigned char*, int)
{
    lastResponse.store(255);
    return false;
}
void FTDI::decodeData(int, const unsigned char*) {}
unsigned StartWriteThread(void*) { return 0; }
