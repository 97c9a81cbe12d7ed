/**
 * @file session.h
 * @brief Tessavo.Communication sessions: several instruments in one process.
 *
 * Beside the 29 functions of communication.h, which work on the library's
 * one instance, the same library offers handles: a context (the drivers and
 * one callback thread), a port list, and a session per instrument opened by
 * URL. Each session is an instance of its own: nothing is shared between two
 * sessions, or between a session and the 29 functions, but the process's
 * time scale and the library's constant tables. The header is C89 and C++;
 * every function has C linkage and the Cdecl calling convention.
 *
 * A session, from start to end:
 * 1. tsv_context_new(), then tsv_list_ports() (optional) to see the ports.
 * 2. tsv_open() with a port's URL: opens the port. tsv_identify() asks the
 *    instrument who it is (both generations, as sendNewLink() and then
 *    sendLink() do).
 * 3. tsv_start_download() or tsv_start_upload(): the transfer runs on the
 *    library's threads. The progress callback reports it; the end callback
 *    reports its end, exactly once. Or, without callbacks, tsv_wait().
 * 4. tsv_get_data() for the downloaded bytes, tsv_get_end_text() for the
 *    end text that getLastError() would give.
 * 5. tsv_close(), and at last tsv_context_free() (which closes what is
 *    still open).
 *
 * @section results Results
 * Every function returns a tsv_status: 0 and above are orderly outcomes,
 * below 0 failures. tsv_strerror() names each. Why an enum and not the 1/0
 * of communication.h: a host must tell "busy" from "no device" from "called
 * on the wrong thread" without parsing text, and a failure can never read as
 * a count. The end texts of the transfers stay available as text.
 *
 * @section threads Threads and callbacks
 * Callbacks run on the context's one callback thread (or inside
 * tsv_dispatch() when the context was made with TSV_CONTEXT_HOST_DISPATCH),
 * in the order they were raised for each session. The library's I/O threads
 * never wait for a callback: a callback that takes long delays other
 * callbacks, never a transfer. Progress is coalesced: at most one progress
 * call is pending per session, and it carries the latest value.
 *
 * A callback may call tsv_close(), tsv_cancel() and every getter, on its own
 * session too, and tsv_watch_ports() and tsv_unwatch_ports(). A call that would block until the instrument or a transfer
 * answers (tsv_wait(), tsv_identify(), tsv_context_free()) made on the
 * callback thread returns TSV_ERR_WRONG_THREAD at once: the answer it would
 * wait for can only be delivered by the thread that is waiting.
 *
 * After tsv_close() of a session has returned, no callback of it runs; a
 * callback running on another thread at that moment has returned. The
 * session handle is then invalid.
 *
 * @section growth Growth
 * Structs the host fills or the library fills for the host carry their size
 * first (set it to sizeof the struct as the host knows it): a later version
 * of the library can add fields at the end and still serve a host built
 * against this header. The port list is an array of pointers for the same
 * reason: its entries are never indexed by the host's sizeof.
 *
 * @section import Checking an upload first
 * tsv_check_import() tells what an upload of a buffer would leave on an
 * instrument of either generation; it needs no context and no device.
 */
#ifndef TESSAVO_SESSION_H
#define TESSAVO_SESSION_H

#include <stddef.h>

#include "tessavo/communication.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Outcomes. 0 and above are orderly (the operation did what was asked, or a
 * transfer ended as asked), below 0 failures. Numbers are fixed once
 * published: new ones are added, none are renumbered.
 */
typedef enum tsv_status {
    TSV_OK = 0,                     /**< done; a transfer moved its data */
    TSV_EMPTY = 1,                  /**< a download found the database empty ("OK - Empty DB") */
    TSV_CANCELLED = 2,              /**< a transfer ended on tsv_cancel() or a close */
    TSV_ERR_INVALID_ARGUMENT = -1,  /**< a null pointer, a bad URL, a struct size too small */
    TSV_ERR_NOT_FOUND = -2,         /**< no such port, or no such transfer */
    TSV_ERR_BUSY = -3,              /**< a transfer runs already, or another session holds the port */
    TSV_ERR_NO_DEVICE = -4,         /**< the port could not be opened, or the link is lost */
    TSV_ERR_TIMEOUT = -5,           /**< the time-out passed (tsv_wait), or the instrument went silent */
    TSV_ERR_INSTRUMENT = -6,        /**< the instrument reported an error */
    TSV_ERR_NOT_IDENTIFIED = -7,    /**< the instrument did not answer the identification */
    TSV_ERR_WRONG_THREAD = -8,      /**< a blocking call on the callback thread */
    TSV_ERR_CLOSED = -9,            /**< the session or its context is closing */
    TSV_ERR_IO = -10,               /**< a transfer failed otherwise; its end text says how */
    TSV_ERR_NO_MEMORY = -11,        /**< an allocation or a thread failed */
    TSV_ERR_BUFFER_TOO_SMALL = -12, /**< the host's buffer cannot hold the result; the size needed is set */
    TSV_ERR_INVALID_BUFFER = -13    /**< an upload buffer that the import check refuses (see tsv_start_upload) */
} tsv_status;

/** A fixed English text for `status`; never null, never to be freed. */
TESSAVO_EXPORT const char* tsv_strerror(tsv_status status);

typedef struct tsv_context tsv_context;
typedef struct tsv_session tsv_session;

/* ---- context ------------------------------------------------------------ */

/**
 * Callbacks run in tsv_dispatch() on the host's own thread instead of on the
 * context's callback thread (a GUI thread, an asyncio loop).
 */
#define TSV_CONTEXT_HOST_DISPATCH 1u

/** Makes a context. `flags`: 0 or TSV_CONTEXT_HOST_DISPATCH. */
TESSAVO_EXPORT tsv_status tsv_context_new(unsigned flags, tsv_context** context);

/**
 * Ends every port watch of the context as tsv_unwatch_ports() does, closes
 * every session of the context as tsv_close() does (a transfer under
 * way ends as a cancel ends it, the instrument is switched back to the old
 * mode) and joins every thread. Null does nothing. TSV_ERR_WRONG_THREAD on
 * the callback thread: the thread cannot join itself. Free every context
 * before the library is unloaded, and not from DllMain or a destructor that
 * runs under the Windows loader lock: the joins would wait for threads that
 * need that lock to end.
 */
TESSAVO_EXPORT tsv_status tsv_context_free(tsv_context* context);

/**
 * Runs the callbacks that are pending (TSV_CONTEXT_HOST_DISPATCH only),
 * waiting at most `timeout_ms` (0: not at all, below 0: until one is there)
 * for the first. TSV_OK when at least one ran, TSV_ERR_TIMEOUT when none
 * came, TSV_ERR_INVALID_ARGUMENT for a context that has its own thread.
 */
TESSAVO_EXPORT tsv_status tsv_dispatch(tsv_context* context, int timeout_ms);

/* ---- ports -------------------------------------------------------------- */

/**
 * One port. Texts are zero-terminated and empty where the driver does not
 * know them. `url` opens it with tsv_open().
 */
typedef struct tsv_port_info {
    size_t size;              /**< sizeof(tsv_port_info) of the library that filled it */
    char url[320];            /**< "d2xx:serial=FT12AB", "tty:/dev/ttyUSB0", "sim:id=a,gen=old" */
    char serial[64];          /**< the adapter's serial (D2XX) */
    char description[64];     /**< the adapter's description (D2XX, the emulator) */
    unsigned long location;   /**< the USB location (D2XX); valid when has_location is 1 */
    int has_location;
    char tty_path[256];       /**< the serial port's path (tty) */
    int held;                 /**< 1 when a session of this context holds the port */
} tsv_port_info;

/**
 * Every port the drivers see, and every port a session of the context holds.
 * `*ports` becomes an array of `*count` pointers (and a null after them);
 * free it with tsv_free_port_list().
 */
TESSAVO_EXPORT tsv_status tsv_list_ports(tsv_context* context, tsv_port_info*** ports, size_t* count);
TESSAVO_EXPORT void tsv_free_port_list(tsv_port_info** ports);

/* ---- watching the ports ------------------------------------------------ */

/** The events of a port watch. */
#define TSV_PORT_ARRIVED 1
#define TSV_PORT_REMOVED 2

/**
 * One arrival or removal: `port` as tsv_list_ports() gives it (valid during
 * the call); a removal carries the details the port was last listed with.
 */
typedef void (*tsv_port_callback)(tsv_context* context, void* user, int event, const tsv_port_info* port);

/**
 * Reports each port's arrival and removal to `callback`, on the context's
 * callback thread (or in tsv_dispatch()), in the order they were seen and
 * among the context's other callbacks. With `enumerate` non-zero the ports
 * there already arrive first; with 0 they are left out, and so are their
 * removals. Each arrival is reported once, and a removal only after its
 * arrival; a port is known by its URL.
 *
 * The watch lists the ports again on each device event of the system
 * (Linux: the kernel's uevents) and every second besides (scaled by
 * TESSAVO_TIME_SCALE), for the devices no event reports (a D2XX library's).
 * A device event that names a port's removal (Linux: a ttyUSB port) reports
 * it even when the port is back by the next listing: its removal, then its
 * arrival. A port that a session of the context holds is no arrival or
 * removal by the open or the close: `held` is a detail. It stays while the
 * session holds it unless an event names its removal; a port that only a
 * session names (an emulated instrument of a sim: URL) never arrives.
 *
 * `*id` gets the watch's number for tsv_unwatch_ports(), before the first
 * callback can run (a callback may end its own watch). The first listing is
 * made before the call returns, on the calling thread. Callable from a
 * callback. TSV_ERR_CLOSED while the context is being freed.
 */
TESSAVO_EXPORT tsv_status tsv_watch_ports(tsv_context* context, tsv_port_callback callback, void* user,
                                          int enumerate, unsigned* id);

/**
 * Ends the watch `id`: once it returns, no callback of it runs (one under
 * way on another thread has returned; the calls it had waiting are dropped).
 * Callable from a callback, its own watch's too. tsv_context_free() ends
 * every watch of the context. TSV_ERR_NOT_FOUND for a number that is not a
 * watch of the context (any more).
 */
TESSAVO_EXPORT tsv_status tsv_unwatch_ports(tsv_context* context, unsigned id);

/* ---- sessions ----------------------------------------------------------- */

/**
 * The callbacks of a session; any of them may be null. `user` is what
 * tsv_open() was given.
 *
 * progress: the transfer's progress, 1 to 100, plus 1000 while a
 *   new-generation upload waits for the instrument to prepare (the value
 *   getTransferVal() gives).
 * end: exactly once per started transfer, after the instrument is back in
 *   the old mode: its status and its end text (valid during the call).
 * state: TSV_STATE_LOST when the link is lost (once per loss: the adapter
 *   was unplugged, or its driver failed), TSV_STATE_REATTACHED when a
 *   session opened with TSV_OPEN_REATTACH has found its instrument again
 *   (once per loss it recovers from). A transfer the loss cuts ends once,
 *   with TSV_ERR_NO_DEVICE and "ERR: USB not initialized error", also when
 *   the procedure noticed the loss by an answer that did not come (its
 *   start, its mode switch, the upload's preparation); the session's log
 *   has the procedure's own text. The end comes within the time the
 *   procedure gives a silent instrument, mostly much sooner; other sessions
 *   are not touched.
 */
#define TSV_STATE_LOST 1
#define TSV_STATE_REATTACHED 2

typedef struct tsv_callbacks {
    size_t size; /**< sizeof(tsv_callbacks) */
    void (*progress)(tsv_session* session, void* user, unsigned transfer, int value);
    void (*end)(tsv_session* session, void* user, unsigned transfer, tsv_status status, const char* end_text);
    void (*state)(tsv_session* session, void* user, int state);
} tsv_callbacks;

/**
 * A flag of tsv_open(): after a lost link the session looks for its
 * instrument again, under whatever port name it comes back, until it finds
 * it or is closed (the search has no end of its own).
 *
 * What is looked for: a D2XX device by its adapter's serial, the one the
 * listing gave at the open (a URL by description, location or index is
 * followed by that serial); a tty by the USB serial and interface of the
 * chip behind it (Linux: sysfs), found under any ttyUSB or ttyACM name. A
 * device without a serial, a tty without a USB chip behind it (a
 * pseudo-terminal), "auto" and "sim:" come back only where they were: the
 * driver's device as at the open.
 *
 * How: every 250 ms (scaled by TESSAVO_TIME_SCALE) the session opens the
 * port again and sets it up as tsv_open() does. When the session had been
 * identified, it identifies the instrument there (the new identification
 * first, then the old) and keeps it only when the generation and the
 * instrument's serial (tsv_identity.serial) are the ones it had; another
 * instrument, or one that does not answer, is let go (the log says "Reattach
 * refused: ..." once per kind) and the search goes on. Once the instrument
 * is kept, the state callback gets TSV_STATE_REATTACHED, and the next
 * tsv_start_download() or tsv_start_upload() works on the same session,
 * without a new tsv_open(). After a refusal
 * tsv_get_identity() gives the session's own instrument again, not the one
 * let go.
 *
 * While it looks, starts and identifications return TSV_ERR_NO_DEVICE (one
 * made while an attempt is under way waits for the attempt's outcome).
 * tsv_close() ends the search at once, without waiting for its period; an
 * attempt under way is finished first (an open, at most two identifications
 * of 3 s each when the instrument there does not answer).
 *
 * Without the flag a lost session stays lost: starts and identifications
 * return TSV_ERR_NO_DEVICE until it is closed, even when the device is back
 * (open a new session for it).
 */
#define TSV_OPEN_REATTACH 1u

/**
 * Opens the port `url` names:
 *   "d2xx:serial=FT12AB", "d2xx:desc=KAVLO USB", "d2xx:loc=0x2132",
 *   "d2xx:index=0"   a device of FTDI's D2XX library,
 *   "tty:/dev/ttyUSB0"  a serial port,
 *   "sim:id=a,gen=old,..."  an emulated instrument of its own (the
 *                       emulator's options; `id` names it),
 *   "auto"           the first device, as initUsbSerial() picks it.
 * A port another session of the context holds is refused (TSV_ERR_BUSY).
 * `flags`: 0 or TSV_OPEN_REATTACH; any other bit is refused
 * (TSV_ERR_INVALID_ARGUMENT). `callbacks` may be null (poll and wait
 * instead).
 */
TESSAVO_EXPORT tsv_status tsv_open(tsv_context* context, const char* url, unsigned flags,
                                   const tsv_callbacks* callbacks, void* user, tsv_session** session);

/**
 * Ends a transfer under way as tsv_cancel() does and waits for its end (the
 * end callback is not called any more), closes the port and frees the
 * session. Callable from the session's own callbacks. Null does nothing.
 */
TESSAVO_EXPORT tsv_status tsv_close(tsv_session* session);

/**
 * Writes the session's log into the folder `dir` (its file and backup as
 * enableLogs() names them); null or "" stops it. Give each session a folder
 * of its own.
 */
TESSAVO_EXPORT tsv_status tsv_set_log_folder(tsv_session* session, const char* dir);

/** Generations. */
#define TSV_GENERATION_OLD 1
#define TSV_GENERATION_NEW 2

typedef struct tsv_identity {
    size_t size;          /**< set by the host: sizeof(tsv_identity) */
    int generation;       /**< TSV_GENERATION_*, 0 before identification */
    int version;          /**< getKavloVersion() */
    char name[64];        /**< getLinkName() */
    char link_version[64];/**< getLinkVersion() */
    char serial[64];      /**< getLinkSerial() */
} tsv_identity;

/**
 * Identifies the instrument: the new identification first, the old one when
 * it is not answered. Blocks while the instrument answers (at most a few
 * seconds). TSV_ERR_BUSY while a transfer runs; TSV_ERR_NOT_IDENTIFIED when
 * neither is answered. `identity` may be null.
 */
TESSAVO_EXPORT tsv_status tsv_identify(tsv_session* session, tsv_identity* identity);
/** What the last identification found. */
TESSAVO_EXPORT tsv_status tsv_get_identity(tsv_session* session, tsv_identity* identity);

/**
 * Starts a download; `*transfer` (may be null) gets its number. One
 * transfer at a time: TSV_ERR_BUSY while one runs, nothing is queued.
 * TSV_ERR_NOT_IDENTIFIED before a successful tsv_identify() (the
 * generation decides the procedure).
 */
TESSAVO_EXPORT tsv_status tsv_start_download(tsv_session* session, unsigned* transfer);

/** Uploads a buffer that fails the import check all the same. */
#define TSV_UPLOAD_FORCE 1u

/**
 * Starts an upload of `size` bytes at `data` (an import buffer); the
 * session copies them before it returns. Without TSV_UPLOAD_FORCE a buffer
 * that the import check refuses is not uploaded (TSV_ERR_INVALID_BUFFER).
 */
TESSAVO_EXPORT tsv_status tsv_start_upload(tsv_session* session, const void* data, size_t size, unsigned flags,
                                           unsigned* transfer);

/**
 * Asks the transfer to end as setAbort() does; its end follows (with
 * TSV_CANCELLED, or its own status when it ended first). A transfer that has
 * ended already: TSV_OK, nothing happens. TSV_ERR_NOT_FOUND for a number
 * this session never gave.
 */
TESSAVO_EXPORT tsv_status tsv_cancel(tsv_session* session, unsigned transfer);

/**
 * Waits at most `timeout_ms` (below 0: without limit) for the transfer's
 * end; `*end` (may be null) gets its status. TSV_OK when it has ended,
 * TSV_ERR_TIMEOUT when not yet.
 */
TESSAVO_EXPORT tsv_status tsv_wait(tsv_session* session, unsigned transfer, int timeout_ms, tsv_status* end);

/** The running or last transfer's progress (as the progress callback gives it), 0 before any. */
TESSAVO_EXPORT tsv_status tsv_get_progress(tsv_session* session, int* value);

/**
 * The last transfer's end text, with its zero byte: what getLastError()
 * would give, but "ERR: USB not initialized error" for a transfer the lost
 * link cut (see the state callback). `*length` (may be null)
 * gets the text's length without it; TSV_ERR_BUFFER_TOO_SMALL when it does
 * not fit (nothing is written then).
 */
TESSAVO_EXPORT tsv_status tsv_get_end_text(tsv_session* session, char* buffer, size_t capacity, size_t* length);

/**
 * The downloaded bytes (the export buffer): all of them or nothing.
 * `*length` gets their number; TSV_ERR_BUFFER_TOO_SMALL when `capacity` is
 * smaller (a null buffer with capacity 0 asks for the length).
 */
TESSAVO_EXPORT tsv_status tsv_get_data(tsv_session* session, void* buffer, size_t capacity, size_t* length);

/* ---- the log, line by line ------------------------------------------- */

/**
 * Receives one line of the session's log: the text its file would get,
 * without the line end (valid during the call). `dropped` counts the lines
 * left out just before this one because too many were waiting.
 */
typedef void (*tsv_log_callback)(tsv_session* session, void* user, const char* line, size_t dropped);

/**
 * Hands each line of the session's log to `callback`, with or without a
 * folder (tsv_set_log_folder()); null stops it. Lines that already wait go
 * to the callback set when they run, and none to a null one.
 *
 * The callback runs as the other callbacks do, on the context's callback
 * thread (or in tsv_dispatch()), in the order the lines were written, and
 * never after tsv_close() has returned. The lines are queued for it: the
 * library's I/O threads write a line on every exchange and never wait for a
 * callback, so a slow one does not slow a transfer. At most 4096 lines wait
 * per session; the lines beyond are dropped and counted in `dropped` of the
 * next line that is queued. Set it before tsv_identify() or a start: a
 * transfer that started without a log (no folder, no callback) writes no
 * lines until it ends.
 */
TESSAVO_EXPORT tsv_status tsv_set_log_callback(tsv_session* session, tsv_log_callback callback, void* user);

/* ==== Import check ======================================================== */

/** @brief What the instrument would keep of an import buffer. */
typedef enum tsv_import_verdict {
    /** The instrument keeps what the buffer holds (as far as an upload carries it). */
    TSV_IMPORT_CLEAN = 0,
    /** Old generation: customers, places, equipment or entries of the buffer would be lost. */
    TSV_IMPORT_LOSSY = 1,
    /** The instrument's database would be left empty (old: the image is record 0
     *  alone; new: the buffer is empty or holds no customer). */
    TSV_IMPORT_EMPTIES = 2,
    /** Old generation: the buffer has no customer section (byte 0x01); the image
     *  would hold no record at all. */
    TSV_IMPORT_NOTHING = 3,
    /** New generation: the bytes do not read as a database. */
    TSV_IMPORT_UNREADABLE = 4,
    /** Old generation: the encoder gives up (the buffer needs more records than
     *  an image holds, or nests too deep); startTransferToKavlo() returns 0 for it. */
    TSV_IMPORT_UNENCODABLE = 5
} tsv_import_verdict;

/** @brief Bytes of tsv_import_check's text, its zero byte included. */
#define TSV_IMPORT_TEXT_SIZE 2048

/**
 * @brief The result of tsv_check_import(). Set `size` to
 * sizeof(tsv_import_check) before the call; the library fills the rest.
 */
typedef struct tsv_import_check {
    size_t size;           /**< set by the caller: sizeof(tsv_import_check) */
    int verdict;           /**< a tsv_import_verdict */
    int refused;           /**< 1 when the bindings refuse the upload unless forced (verdict not CLEAN) */
    int forcible;          /**< 1 when a forced upload can start (verdict not UNENCODABLE) */
    int empty;             /**< 1 when the upload would leave no customer on the instrument */
    int customers;         /**< customers the buffer holds (templates are no records) */
    int places;            /**< places the buffer holds */
    int equipment;         /**< equipment the buffer holds */
    int lost_customers;    /**< old generation: of those, the image lacks so many */
    int lost_places;
    int lost_equipment;
    int swallowing_checks; /**< old: check entries in a non-zero state (what follows them is lost) */
    int unfinished_entry;  /**< old: 1 when the buffer ends inside a measurement entry */
    int changed_names;     /**< old: names the image keeps cut or with other letters (not refused) */
    int warnings;          /**< the warning lines found (the encoder's and the check's) */
    /**
     * One line of the verdict ("the buffer holds no customer: ..."), then
     * the warning lines, each ended by '\n', the whole ended by a zero byte.
     * Names appear as the buffer has them (Windows-1250). Lines that do not
     * fit are left out and counted in a last line "... and N more lines".
     */
    char text[TSV_IMPORT_TEXT_SIZE];
} tsv_import_check;

/**
 * @brief Checks what an upload of `data` would leave on an instrument of
 * `generation`, before anything is sent: the same check the `tessavo` tool
 * and the bindings run before an upload.
 *
 * Old generation: runs the library's encoder on the buffer exactly as
 * startTransferToKavlo() will, decodes the image it makes and compares it
 * with the buffer: customers, places and equipment the image lacks are
 * counted by kind, with the first few names in the text. The encoder skips
 * bytes it does not understand, so the check judges the image, not the
 * buffer's layout. startTransferToKavlo() does not refuse a lossy buffer
 * (the 29 functions keep their behaviour): check first.
 *
 * New generation: the instrument stores the bytes unchanged, so they must
 * read as a database (a customer section whose blocks close) that holds a
 * customer.
 *
 * @param generation TSV_GENERATION_OLD or TSV_GENERATION_NEW.
 * @param data       the import buffer; may be null when `size` is 0.
 * @param size       its size in bytes.
 * @param result     filled on TSV_OK; its `size` set by the caller.
 * @return TSV_OK, TSV_ERR_INVALID_ARGUMENT (null `result`, `result->size` smaller
 *         than the struct of this header's first version, an unknown
 *         generation, null `data` with a size) or TSV_ERR_NO_MEMORY.
 * @par Thread: any; it touches no device, no transfer and no state of the
 *      library's instance (the encoder's carry-over of an unfinished entry
 *      from one upload to the next is read, never changed). The carry-over
 *      it starts from is the one of the 29 functions' instance; a session's
 *      is its own, and tsv_start_upload() checks with that one.
 */
TESSAVO_EXPORT tsv_status tsv_check_import(int generation, const unsigned char* data, size_t size,
                                           tsv_import_check* result);

/* ==== End of the import check ============================================= */

#ifdef __cplusplus
}
#endif

#endif /* TESSAVO_SESSION_H */
