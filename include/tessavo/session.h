/**
 * @file session.h
 * @brief Tessavo.Communication: the `tsv_` functions, beside the 29 of
 * communication.h, exported by the same library.
 *
 * The header is C89 and C++; every function has C linkage and the Cdecl
 * calling convention. Every name is `tsv_`-prefixed. Structs the library
 * fills begin with their size, which the caller sets: a struct may grow at
 * its end in a later version, and a library fills only the part both sides
 * know.
 */
#ifndef TESSAVO_SESSION_H
#define TESSAVO_SESSION_H

#include <stddef.h>

#include "tessavo/communication.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Import check ======================================================== */

/**
 * @brief How a `tsv_` function ended: 0 done, below 0 refused.
 */
typedef enum tsv_status {
    TSV_OK = 0,
    TSV_ERR_ARGUMENT = -1, /**< a null pointer, a size too small, an unknown value */
    TSV_ERR_MEMORY = -2    /**< the library ran out of memory */
} tsv_status;

/** @brief The firmware generation an upload goes to (see sendNewLink()). */
typedef enum tsv_generation {
    TSV_GENERATION_OLD = 1, /**< the page protocol: the library encodes the buffer into an image */
    TSV_GENERATION_NEW = 2  /**< the database protocol: the instrument stores the bytes as they are */
} tsv_generation;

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
 * @param generation a tsv_generation.
 * @param data       the import buffer; may be null when `size` is 0.
 * @param size       its size in bytes.
 * @param result     filled on TSV_OK; its `size` set by the caller.
 * @return TSV_OK, TSV_ERR_ARGUMENT (null `result`, `result->size` smaller
 *         than the struct of this header's first version, an unknown
 *         generation, null `data` with a size) or TSV_ERR_MEMORY.
 * @par Thread: any; it touches no device, no transfer and no state of the
 *      library's instance (the encoder's carry-over of an unfinished entry
 *      from one upload to the next is read, never changed).
 */
TESSAVO_EXPORT tsv_status tsv_check_import(int generation, const unsigned char* data, size_t size,
                                           tsv_import_check* result);

/* ==== End of the import check ============================================= */

#ifdef __cplusplus
}
#endif

#endif /* TESSAVO_SESSION_H */
