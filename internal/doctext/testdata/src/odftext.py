# The text of an OpenDocument file as LibreOffice wrote it: every text:p
# and text:h of content.xml, one a line, drawing pages and notes included.
#   python3 odftext.py file.odp > file.txt
import sys, zipfile, xml.etree.ElementTree as ET
T = "{urn:oasis:names:tc:opendocument:xmlns:text:1.0}"
root = ET.fromstring(zipfile.ZipFile(sys.argv[1]).read("content.xml"))
for el in root.iter():
    if el.tag in (T + "p", T + "h"):
        line = "".join(el.itertext()).strip()
        if line:
            print(line)
