// Placeholders of the command protocol until it lands: every command fails.
#include "core/ftdi.h"

bool FTDI::sendLink() { return false; }
bool FTDI::sendNewLink() { return false; }
// The decoders return the response code of their frame without reading it: 1 for the old link
// answer, 33 (0x21) for the new one.
int FTDI::decode_link(int, const unsigned char*) { return 1; }
int FTDI::decode_link2(int, const unsigned char*) { return 33; }
bool FTDI::sendStartTransfer() { return false; }
// 255 is what `lastResponse` holds when no reply came, so a caller sees a missing answer and not a
// response code.
int FTDI::sendNextPage() { return 255; }
int FTDI::sendLastPage() { return 255; }
bool FTDI::getOnePage(int) { return false; }
int FTDI::sendOnePage(int) { return 255; }
bool FTDI::reinitKavlo() { return false; }
int FTDI::save_one_pg_v16(int, const unsigned char*) { return 2; }
bool FTDI::sendSwitchModeNew() { return false; }
bool FTDI::sendSwitchModeOld() { return false; }
int FTDI::sendNewDbStatus() { return -1; }
int FTDI::sendGetDbData() { return 255; }
int FTDI::sendResendDbData() { return 255; }
bool FTDI::sendAbortData() { return false; }
bool FTDI::sendWritePrepare(int& bufferLength, int& transferLength)
{
    // Both outputs are zeroed so that a caller that ignores the result still reads defined
    // lengths.
    bufferLength = 0;
    transferLength = 0;
    return false;
}
int FTDI::sendWriteData(int, int) { return 255; }
bool FTDI::sendEndData() { return false; }
int FTDI::decode_db_status(int, const unsigned char*) { return 255; }
int FTDI::decode_get_db_data(int, const unsigned char*) { return 0x25; }
int FTDI::decode_progres_v16(int, const unsigned char*) { return 0xA0; }
int FTDI::exchange(const unsigned char*, int, int, bool, bool* signalled)
{
    // Callers such as getOnePage test `signalled` together with the response, so it is set even
    // though nothing is sent.
    if (signalled != nullptr)
        *signalled = false;
    return 255;
}
