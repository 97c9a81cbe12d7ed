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
 * session too. A call that would block until the instrument or a transfer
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
 * published: new ones are added, none are renumbered. (The import check's
 * statuses, TSV_ERR_ARGUMENT and TSV_ERR_MEMORY, are the same ones.)
 */
typedef enum tsv_status {
    TSV_OK = 0,                     /**< done; a transfer moved its data */
    TSV_EMPTY = 1,                  /**< a download found the database empty ("OK - Empty DB") */
    TSV_CANCELLED = 2,              /**< a transfer ended on tsv_cancel() or a close */
    TSV_ERR_ARGUMENT = -1,          /**< a null pointer, a bad URL, a struct size too small, an unknown value */
    TSV_ERR_MEMORY = -2,            /**< the library ran out of memory, or of threads */
    TSV_ERR_NOT_FOUND = -3,         /**< no such port, or no such transfer */
    TSV_ERR_BUSY = -4,              /**< a transfer runs already, or another session holds the port */
    TSV_ERR_NO_DEVICE = -5,         /**< the port could not be opened, or the link is lost */
    TSV_ERR_TIMEOUT = -6,           /**< the time-out passed (tsv_wait), or the instrument went silent */
    TSV_ERR_INSTRUMENT = -7,        /**< the instrument reported an error */
    TSV_ERR_NOT_IDENTIFIED = -8,    /**< the instrument did not answer the identification */
    TSV_ERR_WRONG_THREAD = -9,      /**< a blocking call on the callback thread */
    TSV_ERR_CLOSED = -10,           /**< the session or its context is closing */
    TSV_ERR_IO = -11,               /**< a transfer failed otherwise; its end text says how */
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
 * Closes every session of the context as tsv_close() does (a transfer under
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
 * came, TSV_ERR_ARGUMENT for a context that has its own thread.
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
 * state: TSV_STATE_LOST when the link is lost.
 */
#define TSV_STATE_LOST 1

typedef struct tsv_callbacks {
    size_t size; /**< sizeof(tsv_callbacks) */
    void (*progress)(tsv_session* session, void* user, unsigned transfer, int value);
    void (*end)(tsv_session* session, void* user, unsigned transfer, tsv_status status, const char* end_text);
    void (*state)(tsv_session* session, void* user, int state);
} tsv_callbacks;

/**
 * Opens the port `url` names:
 *   "d2xx:serial=FT12AB", "d2xx:desc=KAVLO USB", "d2xx:loc=0x2132",
 *   "d2xx:index=0"   a device of FTDI's D2XX library,
 *   "tty:/dev/ttyUSB0"  a serial port,
 *   "sim:id=a,gen=old,..."  an emulated instrument of its own (the
 *                       emulator's options; `id` names it),
 *   "auto"           the first device, as initUsbSerial() picks it.
 * A port another session of the context holds is refused (TSV_ERR_BUSY).
 * `flags`: 0 (none defined yet). `callbacks` may be null (poll and wait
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

/** @brief The firmware generation an upload goes to (see sendNewLink()). */
typedef enum tsv_generation {
    TSV_GENERATION_OLD = 1, /**< the page protocol: the library encodes the buffer into an image */
    TSV_GENERATION_NEW = 2  /**< the database protocol: the instrument stores the bytes as they are */
} tsv_generation;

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
 * The last transfer's end text, with its zero byte. `*length` (may be null)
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

#ifdef __cplusplus
}
#endif

#endif /* TESSAVO_SESSION_H */
