# Saves each input file with a password through LibreOffice over UNO, as
# its Save As dialog does (the --convert-to filter options of LibreOffice
# 7.4 leave OOXML files unencrypted). Run with Debian's python3 and
# python3-uno:
#   /usr/bin/python3 encrypt.py <password> <in> <out> <filter> [<in> <out> <filter> ...]
# ODF filters ("writer8") take the password as such; OOXML filters take it
# as encryption data, in the standard (AES-128) encryption, which LibreOffice
# 7.4 writes from a script where its default (agile) one fails.
import os, subprocess, sys, time
import uno
from com.sun.star.beans import NamedValue, PropertyValue


def prop(name, value):
    p = PropertyValue()
    p.Name, p.Value = name, value
    return p


def named(name, value):
    n = NamedValue()
    n.Name, n.Value = name, value
    return n


office = subprocess.Popen(["soffice", "-env:UserInstallation=file:///tmp/lo-encrypt", "--headless", "--invisible",
                           "--accept=socket,host=127.0.0.1,port=2452;urp;"])
ctx = None
for _ in range(60):
    try:
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
        ctx = resolver.resolve("uno:socket,host=127.0.0.1,port=2452;urp;StarOffice.ComponentContext")
        break
    except Exception:
        time.sleep(0.5)
desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
password, args = sys.argv[1], sys.argv[2:]
try:
    for i in range(0, len(args), 3):
        src, dst, filter_name = args[i:i + 3]
        doc = desktop.loadComponentFromURL(uno.systemPathToFileUrl(os.path.abspath(src)), "_blank", 0,
                                           (prop("Hidden", True),))
        opts = [prop("FilterName", filter_name)]
        if filter_name == "writer8":
            opts.append(prop("Password", password))
        else:
            data = uno.Any("[]com.sun.star.beans.NamedValue",
                           (named("OOXPassword", password), named("CryptoType", "Standard")))
            opts.append(prop("EncryptionData", data))
        uno.invoke(doc, "storeToURL", (uno.systemPathToFileUrl(os.path.abspath(dst)),
                                       uno.Any("[]com.sun.star.beans.PropertyValue", tuple(opts))))
        doc.close(True)
finally:
    try:
        desktop.terminate()
    except Exception:
        pass
    office.wait()
