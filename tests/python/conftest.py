import pytest

import razizozo_rezo


@pytest.fixture
def logger():
    """The process-wide Python-side logger, put back to its defaults afterwards."""
    log = razizozo_rezo.Logger.instance()
    yield log
    log.configure("error")
