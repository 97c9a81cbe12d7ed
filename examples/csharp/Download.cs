// Identifies the instrument, downloads its database with a progress line and
// saves the export buffer to a file. Ctrl-C aborts the download.
//
//   mcs -out:Download.exe Download.cs ../../bindings/dotnet/TessavoCommunication.cs
//   TESSAVO_DRIVER=sim mono Download.exe database.bin      (the built-in emulator)
//
// On Windows build it the same way (csc) and put Tessavo.Communication.dll and
// FTD2XX.dll beside Download.exe. Exit status 0 when the database was saved, 3
// when the decoder reported faults and what it could read was saved.
using System;
using System.IO;
using System.Threading;
using Tessavo.Communication;

class ConsoleProgress : IProgress<int>
{
    public void Report(int percent)
    {
        Console.Error.Write("\rdownload {0,3}%", percent);
    }
}

static class Download
{
    static int Main(string[] args)
    {
        if (args.Length != 1) {
            Console.Error.WriteLine("usage: Download FILE");
            return 1;
        }
        using (var cancel = new CancellationTokenSource()) {
            Console.CancelKeyPress += (sender, e) => {
                e.Cancel = true;  // keep running until the instrument has stopped
                cancel.Cancel();
            };
            try {
                using (var kavlo = new Instrument()) {
                    Console.WriteLine(kavlo.Identify());
                    byte[] data = kavlo.Download(new ConsoleProgress(), cancel.Token);
                    Console.Error.WriteLine();
                    File.WriteAllBytes(args[0], data);
                    Console.WriteLine("{0} bytes saved to {1}", data.Length, args[0]);
                    return 0;
                }
            } catch (OperationCanceledException) {
                Console.Error.WriteLine("\naborted");
            } catch (TransferException e) {
                Console.Error.WriteLine("\n" + e.EndText);
                if (e.Data != null) {
                    // The decoder reported faults: what it could read is kept all the same.
                    File.WriteAllBytes(args[0], e.Data);
                    Console.WriteLine("{0} bytes saved to {1} (what the decoder could read)", e.Data.Length, args[0]);
                    return 3;
                }
            } catch (TessavoException e) {
                Console.Error.WriteLine(e.Message);
            }
            return 1;
        }
    }
}
