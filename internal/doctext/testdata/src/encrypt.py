# Saves each input file with a password through LibreOffice (UNO):
#   python3 encrypt.py <password> <in> <out> <filter> [<in> <out> <filter> ...]
import subprocess, sys, time, uno, os
from com.sun.star.beans import PropertyValue, NamedValue
def prop(n, v):
    p = PropertyValue(); p.Name = n; p.Value = v; return p
proc = subprocess.Popen(["soffice", "-env:UserInstallation=file:///tmp/t52-lo", "--headless", "--invisible",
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
pw = sys.argv[1]
args = sys.argv[2:]
try:
  for i in range(0, len(args), 3):
    src, dst, flt = args[i:i+3]
    print("doing", src, flush=True)
    doc = desktop.loadComponentFromURL(uno.systemPathToFileUrl(os.path.abspath(src)), "_blank", 0, (prop("Hidden", True),))
    opts = [prop("FilterName", flt)]
    if flt.startswith("writer8"):
        opts.append(prop("Password", pw))
    else:
        nv = NamedValue(); nv.Name = "OOXPassword"; nv.Value = pw
        ct = NamedValue(); ct.Name = "CryptoType"; ct.Value = "Standard"
        p = PropertyValue(); p.Name = "EncryptionData"; p.Value = uno.Any("[]com.sun.star.beans.NamedValue", (nv, ct))
        opts.append(p)
    uno.invoke(doc, "storeToURL", (uno.systemPathToFileUrl(os.path.abspath(dst)), uno.Any("[]com.sun.star.beans.PropertyValue", tuple(opts))))
    doc.close(True)
finally:
  try:
    desktop.terminate()
  except Exception:
    pass
proc.wait()
