"""Downloads from several instruments at once, on one asyncio loop, and
saves each export buffer in FOLDER as SERIAL-N.bin.

    PYTHONPATH=bindings/python python3 sessions.py FOLDER [URL...]

Without URLs it takes every port tessavo.list_ports() shows; try two
emulated instruments: sessions.py out sim:id=a,gen=old sim:id=b,gen=new.
TESSAVO_LIBRARY names the library when it is not on the loader's path.
"""

import asyncio
import os
import sys
from typing import List

import tessavo


async def fetch(number: int, url: str, folder: str) -> bool:
    try:
        with tessavo.Session(url) as session:
            # identify() waits for the instrument: off the loop.
            who = await asyncio.to_thread(session.identify)
            data = await session.download_async(
                progress=lambda percent: print(f"{url}: {percent:3d}%", file=sys.stderr))
    except tessavo.TessavoError as error:
        print(f"{url}: {error}", file=sys.stderr)
        return False
    path = os.path.join(folder, f"{who.serial}-{number}.bin")
    with open(path, "wb") as out:
        out.write(data)
    print(f"{url}: {who.name} {who.version} ({who.generation}), {len(data)} bytes saved to {path}")
    return True


async def main(folder: str, urls: List[str]) -> int:
    if not urls:
        urls = [port.url for port in tessavo.list_ports()]
    if not urls:
        print("no port found", file=sys.stderr)
        return 1
    os.makedirs(folder, exist_ok=True)
    done = await asyncio.gather(*(fetch(n, url, folder) for n, url in enumerate(urls, 1)))
    return 0 if all(done) else 1


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(asyncio.run(main(sys.argv[1], sys.argv[2:])))
