"""A short tour of the package: the modules, the logger, the error handler and the driver registry."""
import tarnvik.base.Halvix as Halvix
from tarnvik.base import _Kavrel, _KavrelBase, _KavrelSim


class DemoBase:
    """Stands in for a base driver of one family until the simulated masters exist."""

    _active = True

    @staticmethod
    def driverName():
        return "Sim"

    def close(self):
        self._active = False


class DemoApi:
    def __init__(self, logger):
        self._logger = logger


def main():
    print("modules:", Halvix.__name__, _KavrelBase.__name__, _KavrelSim.__name__, _Kavrel.__name__)
    logger = Halvix.Logger(3)
    logger.setPrefix("demo")
    logger.info("logger at level %d", logger.logLevel)
    logger.rw("suppressed at level 3")

    registry = Halvix.CommonDriverManager()
    Halvix.CommonDriverManager.iodd = DemoApi(logger)
    registry.addBaseDriver(DemoBase())
    logger.info("registered families: %s", [d.driverName() for d in registry.getBaseDrivers()])
    try:
        registry.addBaseDriver(DemoBase())
    except Halvix.DriverException as e:
        logger.warning("%s (code %d)", e.message, e.code)

    handler = Halvix.ErrorHandler("lastError", logger)
    handler.handleError(Halvix.IOLinkException([0x80, 0x23], None))
    logger.info("last error: %s, code 0x%04X", handler.getLastError(), handler.getLastErrorCode())

    registry.removeBaseDriver(DemoBase, True)
    logger.info("families after close: %d", len(registry.getBaseDrivers()))


if __name__ == "__main__":
    main()
