// Reads an export buffer (what a download returns) into a tree: the customers
// with their nested places and equipment, each equipment's measurements with
// their limits and its checks, the technician, and the instrument's name and
// serial number. Texts are in the instrument's code page (Windows-1250),
// numbers little-endian, measured values and limits 32-bit floats; a missing
// value or limit is null here.
//
// Import buffers share the layout; the reader takes what they add too
// (template markers, the technician texts 'p' and 'q', ignored fields), so a
// buffer built for an upload can be checked with it. Any byte array is safe
// to read: a byte that does not fit the layout throws ExportFormatException
// with its offset.
//
//   Database db = ExportBuffer.Read(instrument.Download());
//   foreach (Equipment e in db.AllEquipment())
//       foreach (Measurement m in e.Measurements)
//           Console.WriteLine("{0} {1} {2} {3}", e.Name, m.Code, m.Value, m.Unit);
using System;
using System.Collections.Generic;
using System.Text;

namespace Tessavo.Communication
{
    /// <summary>The bytes stop fitting the layout at Offset.</summary>
    public class ExportFormatException : FormatException
    {
        public int Offset { get; private set; }
        public string Reason { get; private set; }

        public ExportFormatException(int offset, string reason) : base("offset " + offset + ": " + reason)
        {
            Offset = offset;
            Reason = reason;
        }
    }

    public sealed class Measurement
    {
        /// <summary>129 to 148.</summary>
        public int Code { get; internal set; }
        /// <summary>Null: no value measured.</summary>
        public float? Value { get; internal set; }
        /// <summary>The instrument's display format code.</summary>
        public int Format { get; internal set; }
        public string Unit { get; internal set; }
        /// <summary>The lower limit, null when none applies.</summary>
        public float? Low { get; internal set; }
        /// <summary>The upper limit, null when none applies.</summary>
        public float? High { get; internal set; }

        /// <summary>Whether the value lies within its limits; null without a value or limits.</summary>
        public bool? Passed
        {
            get {
                if (Value == null || (Low == null && High == null))
                    return null;
                return (Low == null || Value.Value >= Low.Value) && (High == null || Value.Value <= High.Value);
            }
        }
    }

    public sealed class Check
    {
        /// <summary>"PR" or "ZK".</summary>
        public string Name { get; internal set; }
        /// <summary>176 or 177.</summary>
        public int Code { get; internal set; }
        /// <summary>0, 1 or 2 as the instrument records it.</summary>
        public int State { get; internal set; }
    }

    /// <summary>A place or an equipment: what a customer or a place holds.</summary>
    public abstract class Node
    {
        public string Name { get; internal set; }
        /// <summary>The name carried a template marker (import buffers).</summary>
        public bool IsTemplate { get; internal set; }
        /// <summary>Fields the reader keeps but does not interpret: tag and bytes.</summary>
        public List<KeyValuePair<byte, byte[]>> OtherFields { get; private set; }

        protected Node()
        {
            Name = "";
            OtherFields = new List<KeyValuePair<byte, byte[]>>();
        }
    }

    public sealed class Equipment : Node
    {
        /// <summary>Null when absent or not a calendar date.</summary>
        public DateTime? Timestamp { get; internal set; }
        /// <summary>The 32-bit field as the instrument packs it.</summary>
        public uint? TimestampRaw { get; internal set; }
        public int? TechnicianField { get; internal set; }
        public List<Measurement> Measurements { get; private set; }
        public List<Check> Checks { get; private set; }
        public int? Status { get; internal set; }

        public Equipment()
        {
            Measurements = new List<Measurement>();
            Checks = new List<Check>();
        }

        /// <summary>0: nothing checked; 1: a check has a state; 2: failed.</summary>
        public int State { get { return (Status ?? 0) & 0x03; } }
        public bool Measured { get { return ((Status ?? 0) & 0x10) != 0; } }
        /// <summary>A measurement sequence is assigned.</summary>
        public bool HasSequence { get { return ((Status ?? 0) & 0x80) != 0; } }
    }

    public class Place : Node
    {
        /// <summary>Places and equipment in buffer order.</summary>
        public List<Node> Children { get; private set; }

        public Place() { Children = new List<Node>(); }

        public IEnumerable<Place> Places
        {
            get { foreach (Node n in Children) if (n is Place) yield return (Place)n; }
        }

        public IEnumerable<Equipment> Equipment
        {
            get { foreach (Node n in Children) if (n is Equipment) yield return (Equipment)n; }
        }

        /// <summary>Every equipment below, depth first, in buffer order.</summary>
        public IEnumerable<Equipment> AllEquipment()
        {
            foreach (Node child in Children) {
                Equipment e = child as Equipment;
                if (e != null) {
                    yield return e;
                } else {
                    foreach (Equipment below in ((Place)child).AllEquipment())
                        yield return below;
                }
            }
        }
    }

    /// <summary>A customer: a place at the top, with the same children.</summary>
    public sealed class Customer : Place
    {
    }

    public sealed class Database
    {
        public List<Customer> Customers { get; private set; }
        public string Technician { get; internal set; }
        public string InstrumentName { get; internal set; }
        public string InstrumentSerial { get; internal set; }

        public Database() { Customers = new List<Customer>(); }

        public IEnumerable<Equipment> AllEquipment()
        {
            foreach (Customer c in Customers)
                foreach (Equipment e in c.AllEquipment())
                    yield return e;
        }
    }

    public static class ExportBuffer
    {
        const byte CustomerSection = 0x01, CustomerMarker = 0x02, PlaceMarker = 0x03, EquipmentMarker = 0x04;
        const byte TechnicianSection = 0x07, TechnicianMarker = 0x08, InstrumentMarker = 0x09;
        const byte Close = 0xF0;  // a closing marker is its opening marker plus 0xF0
        const byte TagCustomerName = 0x30, TagPlaceName = 0x20, TagEquipmentName = 0x50;
        const byte TagIgnoredByte = 0x5A, TagTimestamp = 0x5B, TagTechnicianField = 0x5C, TagStatus = 0x5D;
        const byte TagEntry = 0x5F;
        const byte TagTechnicianName = 0x72, TagInstrumentName = 0x74, TagInstrumentSerial = 0x75;
        const byte TemplateMarker = 0x18;
        const uint MissingBits = 0xC7C35000;  // the float -100000.0
        const int MaxDepth = 64;

        /// <summary>Reads an export (or import) buffer; an empty array, or zero bytes
        /// alone, read as an empty database. Texts are decoded with `encoding`,
        /// by default Instrument.TextEncoding (Windows-1250 where the runtime has
        /// it; .NET Core and .NET 5+ need CodePagesEncodingProvider registered).</summary>
        public static Database Read(byte[] data, Encoding encoding = null)
        {
            if (data == null)
                throw new ArgumentNullException("data");
            return new Reader(data, encoding ?? Instrument.TextEncoding).Run();
        }

        /// <summary>The instrument's packed date and time, or null when it is no calendar date.</summary>
        public static DateTime? DecodeTimestamp(uint raw)
        {
            int year = 2000 + (int)(raw >> 26), month = (int)((raw >> 22) & 0x0F), day = (int)((raw >> 17) & 0x1F);
            int hour = (int)((raw >> 12) & 0x1F), minute = (int)((raw >> 6) & 0x3F), second = (int)(raw & 0x3F);
            if (month < 1 || month > 12 || day < 1 || day > DateTime.DaysInMonth(year, month) || hour > 23 ||
                minute > 59 || second > 59)
                return null;
            return new DateTime(year, month, day, hour, minute, second);
        }

        static bool IsMarker(int b)
        {
            return (b >= 0x01 && b <= 0x09) || (b >= 0xF1 && b <= 0xF9);
        }

        static bool IsIgnoredTextTag(int tag)
        {
            return (tag >= 0x51 && tag <= 0x59) || tag == 0x5E || (tag >= 0x60 && tag <= 0x6F);
        }

        static string Hex(int b)
        {
            return "0x" + b.ToString("X2");
        }

        sealed class Reader
        {
            readonly byte[] p;
            readonly Encoding encoding;
            int pos;

            public Reader(byte[] data, Encoding encoding)
            {
                p = data;
                this.encoding = encoding;
            }

            static ExportFormatException Fail(int offset, string reason)
            {
                return new ExportFormatException(offset, reason);
            }

            bool AtEnd { get { return pos >= p.Length; } }

            byte Byte()
            {
                return p[pos++];
            }

            void Need(int count, int at, string what)
            {
                if (p.Length - pos < count)
                    throw Fail(at, what + " is cut short by the end of the buffer");
            }

            byte[] Text(int at)
            {
                int end = Array.IndexOf(p, (byte)0, pos);
                if (end < 0)
                    throw Fail(at, "text field has no 0x00 before the end of the buffer");
                byte[] raw = new byte[end - pos];
                Array.Copy(p, pos, raw, 0, raw.Length);
                pos = end + 1;
                return raw;
            }

            string Decode(byte[] raw)
            {
                return encoding.GetString(raw);
            }

            // The name without template markers, and whether there was one.
            void Name(Node node, byte[] raw)
            {
                List<byte> kept = new List<byte>(raw.Length);
                foreach (byte b in raw) {
                    if (b == TemplateMarker)
                        node.IsTemplate = true;
                    else
                        kept.Add(b);
                }
                node.Name = Decode(kept.ToArray());
            }

            public Database Run()
            {
                Database db = new Database();
                while (!AtEnd) {
                    int at = pos;
                    byte b = Byte();
                    if (b == 0x00)
                        continue;  // padding between sections
                    if (b == CustomerSection)
                        CustomerSectionBlock(db, at);
                    else if (b == TechnicianSection)
                        TechnicianSectionBlock(db);
                    else if (b == InstrumentMarker)
                        Instrument(db, at);
                    else
                        throw Fail(at, "unexpected byte " + Hex(b) + " where a section should begin");
                }
                return db;
            }

            void CustomerSectionBlock(Database db, int at)
            {
                while (true) {
                    if (AtEnd)
                        throw Fail(at, "customer section is not closed (0xF1 missing)");
                    int here = pos;
                    byte b = Byte();
                    if (b == CustomerSection + Close)
                        return;
                    if (b == 0x00)
                        continue;
                    if (b != CustomerMarker)
                        throw Fail(here, "unexpected byte " + Hex(b) + " in the customer section");
                    Customer customer = new Customer();
                    Block(customer, CustomerMarker, here, 1);
                    db.Customers.Add(customer);
                }
            }

            void Block(Place node, byte kind, int at, int depth)
            {
                int close = kind + Close;
                byte nameTag = kind == CustomerMarker ? TagCustomerName : TagPlaceName;
                string what = kind == CustomerMarker ? "customer block" : "place block";
                while (true) {
                    if (AtEnd)
                        throw Fail(at, what + " is not closed (" + Hex(close) + " missing)");
                    int here = pos;
                    byte b = Byte();
                    if (b == close)
                        return;
                    if (b == 0x00)
                        continue;
                    if (b == PlaceMarker || b == EquipmentMarker) {
                        if (depth >= MaxDepth)
                            throw Fail(here, "blocks nested deeper than " + MaxDepth + " levels");
                        if (b == PlaceMarker) {
                            Place child = new Place();
                            Block(child, PlaceMarker, here, depth + 1);
                            node.Children.Add(child);
                        } else {
                            node.Children.Add(EquipmentBlock(here));
                        }
                        continue;
                    }
                    if (IsMarker(b))
                        throw Fail(here, "unexpected marker " + Hex(b) + " in a " + what);
                    byte[] value = Text(here);
                    if (b == nameTag)
                        Name(node, value);
                    else
                        node.OtherFields.Add(new KeyValuePair<byte, byte[]>(b, value));
                }
            }

            Equipment EquipmentBlock(int at)
            {
                Equipment eq = new Equipment();
                while (true) {
                    if (AtEnd)
                        throw Fail(at, "equipment block is not closed (0xF4 missing)");
                    int here = pos;
                    byte tag = Byte();
                    if (tag == EquipmentMarker + Close)
                        return eq;
                    if (tag == TagEquipmentName) {
                        Name(eq, Text(here));
                    } else if (tag == TagIgnoredByte) {
                        Need(1, here, "field 'Z'");
                        eq.OtherFields.Add(new KeyValuePair<byte, byte[]>(tag, new[] { p[pos] }));
                        ++pos;
                    } else if (tag == TagTimestamp) {
                        Need(4, here, "timestamp");
                        uint raw = BitConverter.ToUInt32(Little(pos, 4), 0);
                        eq.TimestampRaw = raw;
                        eq.Timestamp = DecodeTimestamp(raw);
                        pos += 4;
                    } else if (tag == TagTechnicianField) {
                        Need(1, here, "technician field");
                        eq.TechnicianField = Byte();
                    } else if (tag == TagStatus) {
                        Need(1, here, "status");
                        eq.Status = Byte();
                    } else if (tag == TagEntry) {
                        Entry(eq, here);
                    } else if (IsIgnoredTextTag(tag)) {
                        eq.OtherFields.Add(new KeyValuePair<byte, byte[]>(tag, Text(here)));
                    } else {
                        throw Fail(here, "unknown equipment tag " + Hex(tag));
                    }
                }
            }

            // `count` bytes from `at` in the machine's byte order, for BitConverter.
            byte[] Little(int at, int count)
            {
                byte[] b = new byte[count];
                Array.Copy(p, at, b, 0, count);
                if (!BitConverter.IsLittleEndian)
                    Array.Reverse(b);
                return b;
            }

            float? Number()
            {
                byte[] b = Little(pos, 4);
                pos += 4;
                if (BitConverter.ToUInt32(b, 0) == MissingBits)
                    return null;
                return BitConverter.ToSingle(b, 0);
            }

            void Entry(Equipment eq, int at)
            {
                Need(1, at, "measurement entry");
                byte code = Byte();
                if (code == 0xB0 || code == 0xB1) {
                    Need(1, at, "check entry");
                    eq.Checks.Add(new Check { Name = code == 0xB0 ? "PR" : "ZK", Code = code, State = Byte() });
                    return;
                }
                Need(5, at, "measurement entry");
                float? value = Number();
                byte format = Byte();
                StringBuilder unit = new StringBuilder();
                for (int i = 0; i < 4; ++i) {
                    Need(1, at, "measurement entry");
                    byte c = Byte();
                    if (c == 0)
                        break;
                    unit.Append(c < 0x80 ? (char)c : '\uFFFD');
                }
                Need(8, at, "measurement entry");
                float? low = Number();
                float? high = Number();
                eq.Measurements.Add(new Measurement {
                    Code = code, Value = value, Format = format, Unit = unit.ToString(), Low = low, High = high
                });
            }

            void TechnicianSectionBlock(Database db)
            {
                while (true) {
                    if (AtEnd)
                        return;  // import buffers may end without the closer
                    int here = pos;
                    byte b = Byte();
                    if (b == TechnicianSection + Close)
                        return;
                    if (b == 0x00)
                        continue;
                    if (b != TechnicianMarker)
                        throw Fail(here, "unexpected byte " + Hex(b) + " in the technician section");
                    while (true) {
                        if (AtEnd)
                            throw Fail(here, "technician block is not closed (0xF8 missing)");
                        int at = pos;
                        byte tag = Byte();
                        if (tag == TechnicianMarker + Close)
                            break;
                        if (tag == 0x00)
                            continue;
                        byte[] value = Text(at);
                        if (tag == TagTechnicianName && db.Technician == null)
                            db.Technician = Decode(value);
                    }
                }
            }

            void Instrument(Database db, int at)
            {
                while (true) {
                    if (AtEnd)
                        throw Fail(at, "instrument block is not closed (0xF9 missing)");
                    int here = pos;
                    byte tag = Byte();
                    if (tag == InstrumentMarker + Close)
                        return;
                    if (tag == 0x00)
                        continue;
                    if (IsMarker(tag))
                        throw Fail(here, "unexpected marker " + Hex(tag) + " in the instrument block");
                    string value = Decode(Text(here));
                    if (tag == TagInstrumentName)
                        db.InstrumentName = value;
                    else if (tag == TagInstrumentSerial)
                        db.InstrumentSerial = value;
                }
            }
        }
    }
}
