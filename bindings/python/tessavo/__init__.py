"""Python binding of Tessavo.Communication, the Kavlo instrument's library.

    import tessavo

    with tessavo.Instrument() as kavlo:
        print(kavlo.identify())
        data = kavlo.download(progress=lambda percent: print(percent, "%"))
    database = tessavo.read_export(data)
    # What a download holds, as an upload can carry it back:
    import_buffer = tessavo.write_import(database)

    # Several instruments at once, each opened by URL (see tessavo.session):
    with tessavo.Session("sim:id=a,gen=old") as a, tessavo.Session("sim:id=b,gen=new") as b:
        a.identify(); b.identify()

The library is loaded from the path TESSAVO_LIBRARY gives, when it is set;
else from beside this package, when the wheel carries it; else by its soname
(libTessavo.Communication.so.0, as the Debian package installs it;
Tessavo.Communication.dll on Windows). tessavo.load(PATH) loads it from a
path of your choice. TESSAVO_DRIVER=sim selects the built-in
emulator.
"""

from ._native import load
from .export_buffer import (Check, Customer, Database, Equipment, ExportFormatError, Measurement, Place,
                            read_export)
from .import_buffer import ImportCheck, WriteReport, check_import, write_import
from .instrument import (Identity, Instrument, NoDeviceError, TessavoError, TransferAborted, TransferError,
                         UploadRefused)
from .session import LinkState, Port, PortEvent, PortWatch, Session, SessionError, Status, list_ports, watch_ports

__all__ = [
    "load", "Instrument", "Identity", "TessavoError", "NoDeviceError", "TransferError", "TransferAborted",
    "read_export", "Database", "Customer", "Place", "Equipment", "Measurement", "Check", "ExportFormatError",
    "UploadRefused", "ImportCheck", "check_import", "write_import", "WriteReport",
    "Session", "Status", "SessionError", "Port", "list_ports", "PortEvent", "PortWatch", "watch_ports", "LinkState",
]
