"""First run: import the simulator and report what it was built with."""

import vora_gpu


def main():
    print(f"vora_gpu {vora_gpu.__version__}: {vora_gpu.__doc__}")
    for flag in ("HAS_VULKAN", "HAS_OPTIX", "HAS_EMBREE"):
        print(f"  {flag} = {getattr(vora_gpu, flag)}")


if __name__ == "__main__":
    main()
