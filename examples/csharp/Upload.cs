// Turns a saved download (what Download.exe wrote) into an import buffer and
// uploads it; the library's import check runs before anything is sent.
//
//   mcs -out:Upload.exe Upload.cs ../../bindings/dotnet/TessavoCommunication.cs \
//       ../../bindings/dotnet/ExportBuffer.cs ../../bindings/dotnet/ImportBuffer.cs
//   TESSAVO_DRIVER=sim mono Upload.exe database.bin      (the built-in emulator)
//
// Exit status 0 when the instrument took the buffer.
using System;
using System.IO;
using Tessavo.Communication;

static class Upload
{
    static int Main(string[] args)
    {
        if (args.Length != 1) {
            Console.Error.WriteLine("usage: Upload FILE");
            return 1;
        }
        var report = new ImportWriteReport();
        byte[] data = ImportBuffer.Write(ExportBuffer.Read(File.ReadAllBytes(args[0])), null, report);
        Console.WriteLine("import buffer: {0} bytes; left out: {1} measured values, {2} check states, "
                          + "{3} equipment directly in a customer", data.Length, report.MeasuredValues,
                          report.CheckStates, report.EquipmentInCustomer);
        try {
            using (var kavlo = new Instrument()) {
                InstrumentInfo who = kavlo.Identify();
                ImportCheck check = ImportCheck.Run(data, who.Generation);
                Console.WriteLine("the check: {0}, {1} customers, {2} equipment", check.Verdict, check.Customers,
                                  check.Equipment);
                Console.WriteLine(kavlo.Upload(data));
            }
        } catch (UploadRefusedException refused) {
            // Nothing was sent: the text says what the instrument would have lost.
            Console.Error.WriteLine(refused.Check.Text);
            return 1;
        } catch (TessavoException e) {
            Console.Error.WriteLine(e.Message);
            return 1;
        }
        return 0;
    }
}
