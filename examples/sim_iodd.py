"""A small device description for simulated devices, as the host API hands one to a device.

It is driven by a dictionary of variable descriptions keyed by ISDU index. Without arguments it
describes a device without description file: direct parameter page 1, the system command, the
identification texts and the application-specific tag. The tests use it as their description.
"""
import zlib
from collections.abc import Iterable, Sequence
from typing import Any, cast

import bitstring

from tarnvik.base import Halvix, _KavrelSim

# A variable description: "name", "type", "bitLen", "rw", "default" and what the type adds.
Var = dict[str, Any]

ERRORS = {
    0x8000: "Application error",
    0x8011: "Index not available",
    0x8012: "Subindex not available",
    0x8020: "Service temporarily not available",
    0x8022: "Service temporarily not available - device control",
    0x8023: "Access denied",
    0x8030: "Parameter value out of range",
    0x8033: "Parameter length overrun",
    0x8034: "Parameter length underrun",
    0x8035: "Function not available",
    0x8036: "Function temporarily unavailable",
    0x8040: "Invalid parameter set",
    0x8041: "Inconsistent parameter set",
}

PAGE1_FIELDS = ["MasterCommand", "MasterCycleTime", "MinCycleTime", "M-sequence capability", "RevisionID",
                "ProcessDataIn", "ProcessDataOut", "VendorID1", "VendorID2", "DeviceID1", "DeviceID2", "DeviceID3",
                "FunctionID1", "FunctionID2", "Reserved", "SystemCommand"]

IDENT_NAMES = ["Vendor Name", "Vendor Text", "Product Name", "Product ID", "Product Text", "Serial Number",
               "Hardware Revision", "Firmware Revision", "Application Specific Tag"]


def uint(name: str, bits: int = 8, rw: str = "rw", default: Any = 0, values: Sequence[int] | None = None,
         valueRange: tuple[int, int] | None = None) -> Var:
    return {"name": name, "type": "UIntegerT", "bitLen": bits, "rw": rw, "subIdxSupport": False,
            "default": default, "values": values, "range": valueRange}


def string(name: str, size: int = 16, rw: str = "rw", default: str = "") -> Var:
    return {"name": name, "type": "StringT", "bitLen": size * 8, "rw": rw, "subIdxSupport": False,
            "default": default}


def octets(name: str, size: int, rw: str = "rw") -> Var:
    return {"name": name, "type": "OctetStringT", "bitLen": size * 8, "rw": rw, "subIdxSupport": False,
            "default": None}


def record(name: str, items: Iterable[tuple[str, int, int, int, str, str | None]], bits: int, rw: str = "rw",
           subIdxSupport: bool = True) -> Var:
    """`items`: (name, subindex, bit offset, bit length, type, own access right or None)."""
    rec: dict[str, Var] = {}
    for iname, sub, offs, blen, typ, irw in items:
        item: Var = {"subIdx": sub, "bitOffs": offs, "bitLen": blen, "type": typ, "name": iname}
        if irw is not None:
            item["rw"] = irw
        rec[iname] = item
    return {"name": name, "type": "RecordT", "bitLen": bits, "rw": rw, "subIdxSupport": subIdxSupport,
            "record": rec, "default": None}


def array(name: str, count: int, bits: int, rw: str = "rw", typ: str = "UIntegerT") -> Var:
    return {"name": name, "type": "ArrayT", "bitLen": count * bits, "rw": rw, "subIdxSupport": True,
            "array": {"type": typ, "bitLen": bits, "count": count}, "default": None}


def page1_variable() -> Var:
    items = [(n, i + 1, (15 - i) * 8, 8, "UIntegerT", None) for i, n in enumerate(PAGE1_FIELDS)]
    var = record("DirectParameterPage1", items, 128, rw="ro")
    var["default"] = {n: 0 for n in PAGE1_FIELDS}
    return var


DS_LIST_BITS = 212 * 8
DS_BITS = 80 + DS_LIST_BITS


def ds_variable() -> Var:
    """The data-storage object: a 10-byte header and an index list of up to 212 bytes."""
    items = [("DS Command", 1, DS_BITS - 8, 8, "UIntegerT", "wo"),
             ("State Property", 2, DS_BITS - 16, 8, "UIntegerT", "ro"),
             ("Data Storage Size", 3, DS_BITS - 48, 32, "UIntegerT", "ro"),
             ("Parameter Checksum", 4, DS_BITS - 80, 32, "UIntegerT", "ro"),
             ("Index List", 5, 0, DS_LIST_BITS, "OctetStringT", "ro")]
    return record("DataStorageIndex", items, DS_BITS, rw="rw")


class Profiles:
    def __init__(self, ids: Iterable[int] = ()) -> None:
        self.ids = list(ids)

    def has(self, pid: int) -> bool:
        return pid in self.ids

    def getIDs(self) -> list[int]:
        return list(self.ids)

    def _crc(self, data: bytes | bytearray) -> int:
        return zlib.crc32(bytes(data)) & 0xFFFFFFFF


class QuietLogger:
    """Logs nothing below `level`; above it prints one line per message."""

    def __init__(self, level: int = 0) -> None:
        self.logLevel = level
        self.lines: list[str] = []

    def _log(self, lvl: int, msg: str, *args: object) -> None:
        line = msg % args if args else msg
        self.lines.append(line)
        if lvl <= self.logLevel:
            print(line)

    def error(self, msg: str, *a: object) -> None: self._log(1, msg, *a)
    def warning(self, msg: str, *a: object) -> None: self._log(2, msg, *a)
    def info(self, msg: str, *a: object) -> None: self._log(3, msg, *a)
    def rw(self, msg: str, *a: object) -> None: self._log(4, msg, *a)
    def rwr(self, msg: str, *a: object) -> None: self._log(5, msg, *a)
    def rwd(self, msg: str, *a: object) -> None: self._log(6, msg, *a)
    def debug(self, msg: str, *a: object) -> None: self._log(7, msg, *a)
    def debugPeriodic(self, msg: str, *a: object) -> None: self._log(8, msg, *a)
    def debugSendRecv(self, msg: str, *a: object) -> None: self._log(9, msg, *a)
    def deprecated(self, msg: str, *a: object) -> None: self._log(0, msg, *a)


class DataStorage:
    """The device's data storage as the host sees it: a snapshot of the listed parameters."""

    def __init__(self, iodd: "SimIodd") -> None:
        self._iodd = iodd

    def _core(self) -> Any:
        return self._iodd.device().core

    @property
    def checksum(self) -> int:
        return int.from_bytes(self._core().read(3, 4), "big")

    def readDevice(self) -> Any:
        core = self._core()
        snap: Any = type("DsSnapshot", (), {})()
        snap.vendorId, snap.deviceId = core.vendorId, core.deviceId
        snap.checksum = self.checksum
        snap.indexList = self._iodd.dsIndexes()
        snap._data = [core.read(i, s) for i, s in snap.indexList]
        snap._ds0 = core.read(3)
        return snap

    def writeDevice(self, snap: Any) -> None:
        core = self._core()
        for (i, s), value in zip(snap.indexList, snap._data):
            core.write(i, s, value, False, False)

    def _genDs(self, dsdata: Any, iodd: Any, indexList: Any, chksum: int, vid: int, did: int, port: Any, _unused: Any,
               ds0: Any) -> Any:
        snap: Any = type("DsSnapshot", (), {})()
        snap.vendorId, snap.deviceId, snap.checksum = vid, did, chksum
        snap.indexList, snap._data, snap._ds0 = indexList, dsdata, ds0
        return snap


class SimIodd:
    """The description of one simulated device."""

    def __init__(self, variables: dict[int, Var] | None = None, identity: dict[str, Any] | None = None,
                 ioddFile: str = "", revision: str = "1.1", msequencecap: int = 0, pdInLen: int = 16,
                 pdOutLen: int = 16, commnetprofile: dict[str, Any] | None = None,
                 dsIndexes: Iterable[tuple[int, int]] = (), simDsListIndexes: Iterable[Any] = (),
                 sysCmds: Sequence[int] = (0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x80, 0x81),
                 profiles: Iterable[int] = (), blobIds: Sequence[int] = (), variants: Iterable[Any] = (),
                 driverOptions: dict[str, Any] | None = None, logger: QuietLogger | None = None,
                 isSimDevice: bool = False) -> None:
        self._logger = logger if logger is not None else QuietLogger()
        self._errorHandler = Halvix.ErrorHandler("lastError", self._logger)
        self._variables: dict[int, Var] = {0: page1_variable(), 2: {**uint("SystemCommand", rw="wo"), "commands": list(sysCmds)}}
        for k, name in enumerate(IDENT_NAMES):
            self._variables[16 + k] = string(name, 64, rw="rw" if k == 8 else "ro")
        if dsIndexes:
            self._variables[3] = ds_variable()
        if blobIds:
            self._variables[49] = {**uint("BLOB ID", 16, rw="ro", values=list(blobIds)), "type": "IntegerT"}
            self._variables[50] = octets("BLOB Channel", 201)
        self._variables.update(variables or {})
        self._identity = dict(identity or {})
        self.ioddFile = ioddFile
        self._revision = revision
        self._msequencecap = msequencecap
        self._pdInLen = pdInLen
        self._pdOutLen = pdOutLen
        self._commnetprofile = dict(commnetprofile or {})
        self._dsIndexes = list(dsIndexes)
        self._simDsListIndexes = list(simDsListIndexes)
        self.profiles = Profiles(profiles)
        self.ioddVariants = list(variants)
        self.driverOptions = dict(driverOptions or {})
        self._isSimDevice = isSimDevice
        self._pdSelIndex: int | None = None
        self._pdSelSubIndex = 0
        self._pdCondValues: list[Any] = []
        self.selected = 0
        self.dataStorage = DataStorage(self)
        self.master = self
        self._simdrv: _KavrelSim.Sim | None = None
        self._dev: _KavrelSim.Sim | None = None

    def __bool__(self) -> bool:
        return True

    # --- binding to the simulated device ------------------------------------------------------
    def bind(self, sim: _KavrelSim.Sim) -> _KavrelSim.Sim:
        """Take `sim`, the device driver that createSimDevice made with this description, and give it back."""
        self._simdrv = sim
        self._dev = sim
        return sim

    @property
    def _mastercore(self) -> Any:
        master = self._simdrv.master if self._simdrv is not None else None
        return master.core if master is not None else None

    # The device listing reads these before any connection, so they go to the device core itself.
    def _readDeviceIdentification(self, identIndexes: Any = None) -> Any:
        return self.device().core.getDeviceInfo(range(16, 25) if identIndexes is None else identIndexes)

    def _readPage1(self) -> Any:
        return self.device().core.read(0)

    def setBlobRead(self, bid: int, data: bytes | bytearray) -> None:
        self.device().setBlobRead(bid, data)

    def getBlobWritten(self, bid: int) -> bytes | bytearray | None:
        return self.device().getBlobWritten(bid)

    def device(self) -> _KavrelSim.Sim:
        """The device driver this description is bound to."""
        if self._simdrv is None:
            raise Halvix.DriverException("The description is not bound to a device")
        return self._simdrv

    def dsIndexes(self) -> list[tuple[int, int]]:
        """The (index, subindex) pairs of the data storage."""
        return list(self._dsIndexes)

    # --- errors ---------------------------------------------------------------------------------
    def _getError(self, name: str) -> int:
        for code, text in ERRORS.items():
            if text == name:
                return code
        raise Halvix.VarneloException("Unknown IO-Link error: " + str(name))

    def _getErrorText(self, code: int) -> str:
        return ERRORS.get(code, "IO-Link error 0x%04X" % code)

    # --- descriptions ---------------------------------------------------------------------------
    def _getIndexVar(self, index: int) -> Var | None:
        return self._variables.get(index)

    def _getVar(self, index: int) -> Var:
        return self._variables[index]

    def _item(self, var: Var, subIdx: int) -> tuple[Var, int | None]:
        if subIdx == 0:
            return var, None
        if var["type"] == "RecordT":
            for item in var["record"].values():
                if item["subIdx"] == subIdx:
                    return item, subIdx
            return {}, None
        if var["type"] == "ArrayT":
            return var["array"], (subIdx if 1 <= subIdx <= var["array"]["count"] else None)
        return var, None

    def _getVariableEx(self, index: int, subIdx: int, flag: bool = True) -> tuple[Var, Var, int | None, None]:
        var = self._variables.get(index)
        if var is None:
            raise Halvix.IOLinkException("Index not available", self)
        if subIdx == 0:
            # The whole variable, as _item gives it; every read asks for it.
            return var, var, None, None
        item, numbered = self._item(var, subIdx)
        if subIdx and var["type"] == "RecordT" and numbered is None:
            raise Halvix.IOLinkException("Subindex not available", self)
        return var, item, numbered, None

    def _getRecSubName(self, var: Var, subIdx: int) -> str:
        for name, item in var["record"].items():
            if item["subIdx"] == subIdx:
                return str(name)
        raise Halvix.IOLinkException("Subindex not available", self)

    def getRecordFieldNames(self, index: int, sort: bool = False) -> list[str]:
        names = list(self._variables[index]["record"])
        return sorted(names) if sort else names

    def _getSizeBytes(self, index: int, subIdx: int = 0) -> int:
        var = self._variables[index]
        item, _ = self._item(var, subIdx)
        return (int(item.get("bitLen", 0)) + 7) // 8

    def _getValues(self, index: int, subIdx: int = 0) -> list[Any]:
        var = self._variables[index]
        if subIdx:
            if index == 3 and subIdx == 1:
                return [1, 2, 3, 4, 5]
            var, _ = self._item(var, subIdx)
        return list(var.get("values") or var.get("commands") or [])

    def getValues(self, index: int) -> list[Any]:
        return self._getValues(index)

    def _zero(self, desc: Var) -> Any:
        typ = desc.get("type")
        if typ in ("StringT",):
            return ""
        if typ == "OctetStringT":
            return bytes((desc.get("bitLen", 0) + 7) // 8)
        if typ == "RecordT":
            return {n: self._zero(i) for n, i in desc["record"].items()}
        if typ == "ArrayT":
            return [0] * desc["array"]["count"]
        return 0

    def _getDefaultValue(self, index: int, subIdx: int = 0, zero: bool = False, *flags: Any) -> Any:
        var = self._variables[index]
        desc, _ = self._item(var, subIdx)
        default: Any = desc.get("default")
        if default is not None:
            return dict(cast(dict[str, Any], default)) if isinstance(default, dict) else default
        if index == 0 and subIdx == 0:
            return {n: 0 for n in PAGE1_FIELDS}
        if zero:
            return self._zero(desc)
        return "" if desc.get("type") == "StringT" else None

    # --- encoding ------------------------------------------------------------------------------
    def _check(self, desc: Var, value: Any) -> None:
        values, rng = desc.get("values"), desc.get("range")
        ok = True
        if values is not None or rng is not None:
            ok = (values is not None and value in values) or (rng is not None and rng[0] <= value <= rng[1])
        if not ok:
            raise Halvix.IOLinkException("Parameter value out of range", self)

    def _encode(self, desc: Var, value: Any, check: bool) -> bitstring.BitArray:
        typ, bits = desc.get("type"), desc.get("bitLen", 0)
        if value is None:
            return bitstring.BitArray()
        if typ in ("StringT", "OctetStringT"):
            data = value.encode("utf-8") if isinstance(value, str) else bytes(value)
            return bitstring.BitArray(data)
        if typ == "RecordT" and desc.get("name") == "DataStorageIndex":
            head = b"".join(int(value.get(n, 0)).to_bytes(k, "big") for n, k in
                            (("DS Command", 1), ("State Property", 1), ("Data Storage Size", 4),
                             ("Parameter Checksum", 4)))
            return bitstring.BitArray(head + bytes(value.get("Index List", b"")))
        if typ == "RecordT":
            out = bitstring.BitArray(bytes((bits + 7) // 8))
            for name, item in desc["record"].items():
                if name not in value:
                    continue
                part = self._encode(item, value[name], check)
                end = bits - item["bitOffs"]
                out[end - item["bitLen"]:end] = part[-item["bitLen"]:]
            return out
        if typ == "ArrayT":
            el = desc["array"]
            return bitstring.BitArray().join(self._encode(el, v, check) for v in value)
        if check:
            self._check(desc, value)
        if typ == "IntegerT":
            return bitstring.BitArray(int=int(value), length=bits)
        return bitstring.BitArray(uint=int(value), length=bits)

    def _getWriteData(self, index: int, subIdx: int, value: Any, flag: bool = False, doLog: bool = True,
                      allowUndefinedValues: bool = False) -> tuple[bitstring.BitArray, Any]:
        var = self._variables[index]
        desc, _ = self._item(var, subIdx)
        if var["type"] == "ArrayT" and subIdx == 0 and not allowUndefinedValues:
            self._checkItems(var["array"], value)
        bits = self._encode(desc, value, not allowUndefinedValues)
        if len(bits) % 8:
            bits.prepend(bitstring.Bits.from_zeros(8 - len(bits) % 8))
        return bits, value

    def _checkItems(self, desc: Var, value: Any) -> None:
        """Each element of a list written to a whole array."""
        if isinstance(value, list):
            for v in cast(list[Any], value):  # type: ignore[redundant-cast]  # what pyright narrows to list[Unknown]
                self._check(desc, v)

    def _decode(self, desc: Var, bits: Any) -> Any:
        typ = desc.get("type")
        if typ == "StringT":
            return bits.tobytes().rstrip(b"\0").decode("utf-8", "replace")
        if typ == "OctetStringT":
            return bits.tobytes()
        if typ == "RecordT":
            total = desc["bitLen"]
            out: dict[str, Any] = {}
            for name, item in desc["record"].items():
                end = total - item["bitOffs"]
                out[name] = self._decode(item, bits[end - item["bitLen"]:end])
            return out
        if typ == "ArrayT":
            el = desc["array"]
            n = el["bitLen"]
            return [self._decode(el, bits[i * n:(i + 1) * n]) for i in range(el["count"])]
        if len(bits) == 0:
            return None
        return bits.int if typ == "IntegerT" else bits.uint

    def _parseIoddData(self, bits: Any, var: Var, accMode: Any, subIdx: int, itemName: str | None, f1: bool = False,
                       f2: bool = False) -> Any:
        if itemName is not None and var["type"] == "RecordT":
            item = var["record"][itemName]
            end = var["bitLen"] - item["bitOffs"]
            return self._decode(item, bits[end - item["bitLen"]:end])
        if var["type"] == "ArrayT" and subIdx:
            el = var["array"]
            start = (subIdx - 1) * el["bitLen"]
            return self._decode(el, bits[start:start + el["bitLen"]])
        if accMode is not None and getattr(accMode, "value", accMode) and subIdx and var["type"] == "RecordT":
            return self._parseIoddData(bits, var, None, subIdx, self._getRecSubName(var, subIdx))
        return self._decode(var, bits)

    # --- reading through a parameter store ------------------------------------------------------
    def _raw(self, index: int, subIdx: int, params: Any) -> Any:
        if isinstance(params, dict) and index in params:
            store = cast(dict[int, Any], params)
            return self._simdrv.core.read(index, subIdx, False, store) if self._simdrv else store[index]
        if self._simdrv is not None:
            return self._simdrv.core.read(index, subIdx, False)
        return None

    def _readRawEx(self, index: int, subIdx: int = 0, params: Any = None) -> Any:
        return self._raw(index, subIdx, params)

    def _readEx(self, var: int | str, subIdx: int = 0, params: Any = None) -> Any:
        index = var if isinstance(var, int) else next(i for i, v in self._variables.items() if v["name"] == var)
        raw = self._raw(index, subIdx, params)
        if raw is None:
            return None
        desc, _ = self._item(self._variables[index], subIdx)
        return self._decode(desc, bitstring.BitArray(bytes(raw)))

    def help(self, name: str = "?", subIdx: int = 0, doPrint: bool = True) -> str:
        text = "\n".join("%d: %s" % (i, v["name"]) for i, v in sorted(self._variables.items()))
        if doPrint:
            print(text)
        return text

    def selectProcessData(self) -> None:
        self.selected += 1
