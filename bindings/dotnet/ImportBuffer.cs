// Writes the import buffer of a database tree (what ExportBuffer.Read returns
// for a download), so that a download can go back up: the customers, places
// and equipment by name and nesting, each equipment's timestamp, status,
// limits and measurement set, and the technician. Left out is what no upload
// carries (measured values are written as missing, check states as 0) and
// equipment directly in a customer, which an import holds in places only.
// The same bytes as `tessavo convert` and Python's tessavo.write_import.
//
//   byte[] import = ImportBuffer.Write(ExportBuffer.Read(instrument.Download()));
//   instrument.Upload(import);
using System;
using System.Collections.Generic;
using System.IO;
using System.Text;

namespace Tessavo.Communication
{
    /// <summary>What ImportBuffer.Write left out.</summary>
    public sealed class ImportWriteReport
    {
        public int MeasuredValues { get; internal set; }
        public int CheckStates { get; internal set; }
        public int EquipmentInCustomer { get; internal set; }
    }

    public static class ImportBuffer
    {
        const byte CustomerSection = 0x01, CustomerMarker = 0x02, PlaceMarker = 0x03, EquipmentMarker = 0x04;
        const byte TechnicianSection = 0x07, TechnicianMarker = 0x08, Close = 0xF0, TemplateMarker = 0x18;
        const byte TagEntry = 0x5F, CheckPR = 0xB0, CheckZK = 0xB1;
        static readonly byte[] Missing = {0x00, 0x50, 0xC3, 0xC7};  // the float -100000.0
        // Codes whose entry adds a bit to the equipment's measurement set.
        static readonly HashSet<int> SetCodes = new HashSet<int> {
            0xB0, 0xB1, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,
            0x90, 0x93, 0xA9, 0xAA,
        };

        /// <summary>The import buffer of `database`. Texts are encoded with
        /// `encoding`, by default Instrument.TextEncoding. A name holding a byte an
        /// import cannot carry in it (a zero byte, the template marker 0x18, in
        /// customer and place names 0x03 and 0x04) throws ArgumentException.</summary>
        public static byte[] Write(Database database, Encoding encoding = null, ImportWriteReport report = null)
        {
            if (database == null)
                throw new ArgumentNullException("database");
            var w = new Writer(encoding ?? Instrument.TextEncoding, report ?? new ImportWriteReport());
            return w.Run(database);
        }

        sealed class Writer
        {
            readonly MemoryStream output = new MemoryStream();
            readonly Encoding encoding;
            readonly ImportWriteReport report;

            public Writer(Encoding encoding, ImportWriteReport report)
            {
                this.encoding = encoding;
                this.report = report;
            }

            void Put(byte b) { output.WriteByte(b); }
            void Put(byte[] bytes) { output.Write(bytes, 0, bytes.Length); }

            void Text(string value, string what, bool opensBlocks, bool isTemplate)
            {
                byte[] raw = encoding.GetBytes(value ?? "");
                foreach (byte b in raw) {
                    if (b == 0x00 || b == TemplateMarker || (opensBlocks && (b == PlaceMarker || b == EquipmentMarker)))
                        throw new ArgumentException(what + " '" + value + "' holds the byte 0x" + b.ToString("X2")
                                                    + ", which an import buffer cannot carry in it");
                }
                Put(raw);
                if (isTemplate)
                    Put(TemplateMarker);
                Put(0x00);
            }

            void Float(float? value)
            {
                if (value == null) {
                    Put(Missing);
                    return;
                }
                byte[] bytes = BitConverter.GetBytes(value.Value);
                if (!BitConverter.IsLittleEndian)
                    Array.Reverse(bytes);
                Put(bytes);
            }

            void Block(Place node, byte marker)
            {
                bool customer = marker == CustomerMarker;
                Put(marker);
                Put(customer ? (byte)0x30 : (byte)0x20);
                Text(node.Name, customer ? "the customer name" : "the place name", true, node.IsTemplate);
                foreach (Node child in node.Children) {
                    Equipment e = child as Equipment;
                    if (e == null)
                        Block((Place)child, PlaceMarker);
                    else if (customer)
                        report.EquipmentInCustomer++;
                    else
                        WriteEquipment(e);
                }
                Put((byte)(marker + Close));
            }

            void WriteEquipment(Equipment e)
            {
                Put(EquipmentMarker);
                Put(0x50);
                Text(e.Name, "the equipment name", false, e.IsTemplate);
                if (e.TimestampRaw != null) {
                    uint t = e.TimestampRaw.Value;
                    Put(0x5B);
                    Put(new[] {(byte)t, (byte)(t >> 8), (byte)(t >> 16), (byte)(t >> 24)});
                }
                // One entry a code with the last one's limits (the encoder keeps
                // the last limit of a code), in the order the codes first appear.
                var order = new List<int>();
                var last = new Dictionary<int, Measurement>();
                bool namesSet = false;
                foreach (Measurement m in e.Measurements) {
                    if (m.Value != null)
                        report.MeasuredValues++;
                    if (m.Code <= 0x80 || m.Code > 0xFF || m.Code == CheckPR || m.Code == CheckZK)
                        continue;
                    if (!last.ContainsKey(m.Code))
                        order.Add(m.Code);
                    last[m.Code] = m;
                    namesSet |= SetCodes.Contains(m.Code);
                }
                foreach (int code in order) {
                    Measurement m = last[code];
                    Put(TagEntry);
                    Put((byte)code);
                    Put(Missing);
                    Put((byte)m.Format);
                    byte[] unit = Encoding.ASCII.GetBytes((m.Unit ?? "").Replace("\0", ""));
                    int n = Math.Min(unit.Length, 4);
                    output.Write(unit, 0, n);
                    if (n < 4)
                        Put(0x00);
                    Float(m.Low);
                    Float(m.High);
                }
                bool pr = false, zk = false;
                foreach (Check c in e.Checks) {
                    if (c.Code == CheckPR || c.Name == "PR")
                        pr = true;
                    else
                        zk = true;
                    if (c.State != 0)
                        report.CheckStates++;
                }
                // An equipment the instrument gave a sequence keeps one: a download
                // shows no entry for one without measured values or limits.
                if (e.HasSequence && !namesSet && !pr && !zk)
                    pr = zk = true;
                if (pr)
                    Put(new[] {TagEntry, CheckPR, (byte)0x00});
                if (zk)
                    Put(new[] {TagEntry, CheckZK, (byte)0x00});
                if (e.Status != null) {
                    Put(0x5D);
                    Put((byte)e.Status.Value);
                }
                Put((byte)(EquipmentMarker + Close));
            }

            public byte[] Run(Database db)
            {
                Put(CustomerSection);
                foreach (Customer c in db.Customers)
                    Block(c, CustomerMarker);
                Put((byte)(CustomerSection + Close));
                Put(TechnicianSection);
                if (db.Technician != null) {
                    Put(TechnicianMarker);
                    Put(0x72);
                    Text(db.Technician, "the technician", false, false);
                    Put((byte)(TechnicianMarker + Close));
                }
                Put((byte)(TechnicianSection + Close));
                return output.ToArray();
            }
        }
    }
}
