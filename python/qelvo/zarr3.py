"""Qelvo for zarr format 3 arrays: the array-to-bytes codec "numcodecs.qelvo" around
`qelvo.numcodecs.Qelvo`, registered through the `zarr.codecs` entry point so that an array
written with it reopens by name. Use it as the array's serializer:
`zarr.create_array(..., serializer=qelvo.zarr3.Qelvo(), compressors=None)`."""

from zarr.codecs.numcodecs import _NumcodecsArrayBytesCodec


class Qelvo(_NumcodecsArrayBytesCodec, codec_name="qelvo"):
    pass
