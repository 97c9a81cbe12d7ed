// decode_v16 turns a database image (the page store of an old-mode download)
// into the export buffer the application receives.
//
// One object serves one decode:
//
//     auto decoder = std::make_unique<decode_v16>(logOn, &pages, logDir);
//     decoder->setDevice(name, serial);
//     bool clean = decoder->decode_data();
//     use(decoder->data(), decoder->length());
//
// The export buffer is built in a 2,100,000-byte area on the heap. Every link
// of the image is untrusted: the walk below the customers enters no page twice,
// recurses only by tree level, never reads beyond a page and never writes
// beyond the area; such a stop makes the result false and is logged once.
//
// Pages shorter than 32 bytes (only a malformed block makes them) are read as
// if padded with 0xFF; their names end at the end of the page.
#pragma once

#include "codec/decoder_charset.h"
#include "codec/export_buffer.h"
#include "codec/image.h"
#include "codec/page_store.h"
#include "codec/postup.h"

#include <bitset>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// One value collected for the equipment being written.
struct Mereni {
    uint8_t code = 0;    // measurement code, or 176 / 177 for a check
    uint8_t format = 0;  // format code; the state for a check
    float value = 0.0f;
    float limit = tessavo::image::kMissing;
    char unit[4] = {};   // 0-terminated unless four characters long
};

class decode_v16 {
public:
    decode_v16(bool logEnabled, const PageStore* pages, std::string logDir);
    decode_v16(const decode_v16&) = delete;
    decode_v16& operator=(const decode_v16&) = delete;

    // The instrument block's name and serial number.
    void setDevice(const std::string& name, const std::string& serial);

    // Builds the whole export buffer; false when the image did not decode
    // cleanly (what was written stays, all blocks closed) or when the
    // instrument's name or serial is empty (the buffer stays empty).
    bool decode_data();

    const unsigned char* data() const { return output_.get(); }
    // Hands the area over with the export buffer at its start and a 0 after
    // it, so that the caller need not copy it (only the bytes written are
    // resident); null when the buffer fills the area to its last byte. The
    // decoder is left without an area: it decodes nothing more.
    std::unique_ptr<unsigned char[]> releaseData();
    int length() const { return position_; }
    int technicianNumber() const { return technicianNumber_; }

    // Instrument byte to Windows-1250.
    static unsigned char kavlo2czech(unsigned char c) { return tessavo::decoder::kKavloToCzech[c]; }

    // ---- the passes ----------------------------------------------------
    bool find_technics();
    int RozkodujTechnika(const field_t* page);
    void find_postup();
    bool RozkodujPostup(const field_t* page, Postup& sequence);
    bool find_customers();
    // Writes the customer's opening; false when the area is full.
    bool RozkodujCustomer(const field_t* page);

    // ---- the tree below a customer --------------------------------------
    // Walks page `number` and its following siblings at `level` (1 below a
    // customer) with their subtrees.
    bool NajdiNizsiVetve(int number, int level);
    // Writes a place's opening and queues its closer; false when full.
    bool ZapisUmisteni(const field_t* page, int level);
    // Writes an equipment's opening and queues its check entries; false when
    // full.
    bool ZapisZarizeni(const field_t* page, std::vector<Mereni>& values, uint8_t& status, int& sequence);
    // Collects the values of a measurement chain.
    bool NactiMereni(int number, uint8_t& status, std::vector<Mereni>& values);
    void ZapisMereni(uint8_t status, const std::vector<Mereni>& values, int sequence);
    // Write the entries of one code found in `values`, in their order.
    void zapis(std::span<const Mereni> values, uint8_t code, bool noLimits, bool minimum);
    void zapisPRZK(std::span<const Mereni> values, uint8_t code);

private:
    static constexpr int kLinkRange = tessavo::image::kPageCount;
    // Bytes the walk may never use: the closers of the deepest open path
    // (customer, five places, an equipment's status and closer).
    static constexpr int kCloserReserve = 1 + 5 + 3;

    const field_t* linked(int number)
    {
        if (!indexBuilt_)
            buildIndex();
        if (number < 0 || static_cast<size_t>(number) >= index_.size())
            return nullptr;
        return index_[static_cast<size_t>(number)];
    }
    // Writes one entry of an equipment; `group` is its code's place in the
    // export's order (the checks after the measurement codes).
    void writeEntry(const Mereni& value, int group);
    void buildIndex();
    // Marks a page entered by the walk; false when it was entered before.
    bool enter(int number)
    {
        if (number < 0 || number >= kLinkRange)
            return true;  // no link can reach it again
        if (entered_.test(static_cast<size_t>(number)))
            return false;
        entered_.set(static_cast<size_t>(number));
        return true;
    }
    void log(const char* text) const;
    void logf(const char* format, ...) const
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

    // Content goes through put() and stops at the walk's limit; closers and
    // the tail use the space reserved for them.
    bool put(const unsigned char* bytes, int count);
    // Room for `count` bytes of content at the write position (which moves
    // past them), or null when the walk's limit is reached.
    unsigned char* room(int count)
    {
        if (full_ || count > walkLimit_ - position_) {
            stopFull();
            return nullptr;
        }
        unsigned char* at = output_.get() + position_;
        position_ += count;
        return at;
    }
    void putReserved(const unsigned char* bytes, int count);
    void putReserved(unsigned char byte) { putReserved(&byte, 1); }
    void stopFull();
    void stopRevisit(const char* what, int number);

    const PageStore* pages_;
    char technicianName_[23] = {};
    int technicianNumber_ = -1;
    std::unique_ptr<unsigned char[]> output_;
    int position_ = 0;
    std::string name_;
    std::string serial_;
    int visits_ = 0;
    bool logEnabled_;
    std::string logDir_;
    std::vector<unsigned char> closers_;  // pending closers, front at the back
    std::string emptyName_ = "EMPTY_ID";

    // Per decode: pages by number for the link range (up to the highest
    // the store holds), pages the walk entered, the walk's write limit, and
    // whether a bound stopped it.
    std::vector<const field_t*> index_;
    std::vector<int> indexed_;
    bool indexBuilt_ = false;
    std::bitset<kLinkRange> entered_;
    int walkLimit_ = 0;
    bool full_ = false;
    bool bounded_ = false;
    std::vector<Mereni> values_;
    std::vector<int> following_;  // the next value of the same code, or -1
};
